#pragma once

#include <memory>
#include <string>

#include "fsm/Fsm.h"

namespace fsm {
class EventDispatcher;
}

namespace oska::session_handler {

// The top-level machine of the service: decides when to agree a key, when to wait for
// DH0, and stops the dispatcher loop when it terminates.
class OskaSessionHandlerFsmIf : public fsm::Fsm {
public:
    explicit OskaSessionHandlerFsmIf(std::string name) : fsm::Fsm(std::move(name)) {}

    // Registers with the dispatcher (no parent), reports the running state and arms the
    // first start-up timer.
    virtual void Start(std::shared_ptr<fsm::EventDispatcher> dispatcher) = 0;
};

}  // namespace oska::session_handler

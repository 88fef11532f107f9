#pragma once

#include <memory>
#include <string>

#include "fsm/Fsm.h"

namespace fsm {
class EventDispatcher;
}

namespace oska::session_handler {

// Reports every session end (info eSessionExpired) and every master-session end (info
// eMasterSessionExpired) to its parent under the report id. It never stops on its own.
class OskaSessionExpiryTimerIf : public fsm::Fsm {
public:
    explicit OskaSessionExpiryTimerIf(std::string name) : fsm::Fsm(std::move(name)) {}

    virtual void StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                          int reportId) = 0;
};

}  // namespace oska::session_handler

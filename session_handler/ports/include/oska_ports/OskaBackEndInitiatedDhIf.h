#pragma once

#include <memory>
#include <string>

#include "fsm/Fsm.h"

namespace fsm {
class EventDispatcher;
}

namespace oska::session_handler {

// Waits for the backend's DH0. Reports at most once to its parent (eDh0Accepted,
// eDh0Failed or eDh0UnexpectedEvent) and then stops itself.
class OskaBackEndInitiatedDhIf : public fsm::Fsm {
public:
    explicit OskaBackEndInitiatedDhIf(std::string name) : fsm::Fsm(std::move(name)) {}

    // True when set up and in its first state; false when it failed and has already
    // stopped itself (no report follows).
    [[nodiscard]] virtual bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                                     int reportId) = 0;
    // True once the broker acknowledged the DH0 subscription: the wait stood, whatever
    // ended it later. A failure after that is a new trouble, not one more of a series.
    [[nodiscard]] virtual bool HasListened() const { return false; }
};

}  // namespace oska::session_handler

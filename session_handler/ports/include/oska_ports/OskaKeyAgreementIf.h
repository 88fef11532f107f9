#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fsm/Fsm.h"

namespace fsm {
class EventDispatcher;
}

namespace oska::session_handler {

// One vehicle-initiated key agreement for a master session. Reports exactly once to its
// parent (info eKeyAgreementSucceeded or eKeyAgreementFailed) and then stops itself.
class OskaKeyAgreementIf : public fsm::Fsm {
public:
    explicit OskaKeyAgreementIf(std::string name) : fsm::Fsm(std::move(name)) {}

    // True when set up and in its first state; false when it failed and has already
    // stopped itself (no report follows). A primary id of 0 means no confirmed older SMS.
    [[nodiscard]] virtual bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                                     int reportId, std::uint32_t masterSessionId,
                                     std::uint32_t primaryMasterSessionId) = 0;
    // Why the agreement failed, in a few words for operators; empty until it failed.
    virtual std::string FailureReason() const { return {}; }
};

}  // namespace oska::session_handler

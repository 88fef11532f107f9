#pragma once

namespace fsm {

// Base of every event payload. Payloads travel as std::unique_ptr<FsmEventData>; each
// machine derives its own payload classes from it.
class FsmEventData {
public:
    FsmEventData() = default;
    FsmEventData(const FsmEventData&) = default;
    FsmEventData& operator=(const FsmEventData&) = default;
    virtual ~FsmEventData() = default;
};

}  // namespace fsm

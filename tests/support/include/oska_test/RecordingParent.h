#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "fsm/FsmEventData.h"

namespace oska_test {

// The parent of a machine under test: records every event delivered to it, its payload
// and the dispatcher's clock at delivery.
class RecordingParent : public fsm::Fsm {
public:
    struct Delivery {
        int eventId;
        int eventInfo;
        std::shared_ptr<fsm::FsmEventData> data;
        std::chrono::nanoseconds at;  // the dispatcher's clock since its epoch
    };

    RecordingParent() : fsm::Fsm("RecordingParent") {
        SetFsmState(&RecordingParent::FsmStateRecording, "FsmStateRecording");
    }

    // Registers with `dispatcher` as a machine without a parent of its own.
    void Attach(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) { SetupFsm(dispatcher, nullptr, 0); }
    void OnTerminate() override {}

    std::vector<int> Infos() const {
        std::vector<int> infos;
        for (const auto& delivery : deliveries) {
            infos.push_back(delivery.eventInfo);
        }
        return infos;
    }

    std::vector<Delivery> deliveries;
    // Runs after each recorded delivery, e.g. to sample another clock at that moment.
    std::function<void(const Delivery&)> onDelivery;

private:
    void FsmStateRecording(int eventId, int eventInfo) {
        std::shared_ptr<fsm::FsmEventData> data;
        std::chrono::nanoseconds at{0};
        if (auto dispatcher = GetDispatcher()) {
            data = std::move(dispatcher->currentEventData);
            at = dispatcher->GetCurrentTime().time_since_epoch();
        }
        deliveries.push_back({eventId, eventInfo, std::move(data), at});
        if (onDelivery) {
            onDelivery(deliveries.back());
        }
    }
};

}  // namespace oska_test

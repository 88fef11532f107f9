#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fsm/Fsm.h"

namespace fsm {
class EventDispatcher;
}

namespace oska::session_handler {

// The only way to the backend: brings the vehicle connector up, then publishes,
// subscribes and asks for the broker URL on behalf of its parent. Results arrive as
// reports (PubSubCommunicatorEvents::ReportInfo) under the report id.
class OskaPubSubCommunicatorIf : public fsm::Fsm {
public:
    // A message that arrived on a subscribed topic (report eMessageReceived).
    class PublishEventData : public fsm::FsmEventData {
    public:
        PublishEventData() = default;
        PublishEventData(std::string oidIn, std::vector<unsigned char> payloadIn)
            : oid(std::move(oidIn)), payload(std::move(payloadIn)) {}
        ~PublishEventData() override = default;

        std::string oid;                     // topic on which the message arrived
        std::vector<unsigned char> payload;  // the message as received
    };

    // The broker URL (report eUrlReceived).
    class UrlEventData : public fsm::FsmEventData {
    public:
        UrlEventData() = default;
        explicit UrlEventData(std::string urlIn) : url(std::move(urlIn)) {}
        ~UrlEventData() override = default;

        std::string url;
    };

    explicit OskaPubSubCommunicatorIf(std::string name) : fsm::Fsm(std::move(name)) {}

    // True when set up and in its first state; false when it failed and has already
    // stopped itself.
    [[nodiscard]] virtual bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                                     int reportId) = 0;
    // The next three may be used once the communicator has reported eReady.
    [[nodiscard]] virtual bool Publish(const std::string& oid, const std::string& messageType,
                                       std::vector<unsigned char> payload) = 0;
    [[nodiscard]] virtual bool Subscribe(const std::string& oid) = 0;
    [[nodiscard]] virtual bool GetBrokerUrl() = 0;
};

}  // namespace oska::session_handler

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zeo_connector/ZeoConnectorSettings.h"
#include "zeo_connector/ZeoTypes.h"

namespace zeo_connector {

// The MQTT v5 session of a client: clean start, and how long the broker keeps the session
// (its subscriptions and the QoS 1 messages that match them) after the connection ends.
struct MqttSession {
    bool cleanStart = true;
    std::uint32_t expirySeconds = 0;
};

// One MQTT v5 client on libmosquitto with its own network thread. Raw topics, no oid
// mapping: `ZeoConnector` builds on it, and so do tools that speak to many vehicles.
//
// All handlers run on the network thread. A lost connection is final: it is reported
// (pending publishes and subscriptions fail first, then the connection state), and the
// client does not reconnect by itself.
class MqttClient {
public:
    struct Handlers {
        std::function<void(PubSubConnectionState)> connectionState;
        // topic, payload, content type (empty when the sender set none)
        std::function<void(const std::string&, std::vector<unsigned char>, const std::string&)> message;
        // packet id, tag given to Publish, true when the broker acknowledged it
        std::function<void(std::uint16_t, const std::string&, bool)> publishDone;
        // packet id, tag given to Subscribe, 0 granted or the refusal's reason code; false when it failed
        std::function<void(std::uint16_t, const std::string&, SubscriptionStatus, bool)> subscribeDone;
        std::function<void(std::uint16_t, const std::string&, bool)> unsubscribeDone;
    };

    // Validates the settings; returns nothing (and sets `error`) when they are unusable.
    static std::unique_ptr<MqttClient> Create(const ZeoConnectorSettings& settings, std::string clientId,
                                              Handlers handlers, std::string& error, MqttSession session = {});
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts connecting in the background; the outcome arrives as a connection state.
    // False when a connection was already requested.
    [[nodiscard]] bool Connect();
    bool Connected() const;
    // QoS 1 (or 0 when `atLeastOnce` is false). `tag` comes back with the outcome.
    PubSubRequestResult Publish(const std::string& topic, const std::vector<unsigned char>& payload,
                                const std::string& contentType, std::uint32_t messageExpirySeconds, bool atLeastOnce,
                                const std::string& tag);
    PubSubRequestResult Subscribe(const std::string& topicFilter, bool atLeastOnce, const std::string& tag);
    PubSubRequestResult Unsubscribe(const std::string& topicFilter, const std::string& tag);
    // Disconnects and joins the network thread; no handler runs afterwards. Idempotent.
    // A thread stuck in a TCP connect is left to end on its own after a few seconds.
    void Stop();

    class Impl;

private:
    explicit MqttClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace zeo_connector

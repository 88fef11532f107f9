/*
 * Calls made on the connector are logged and answered at once from fields the test has set, with
 * no thread or network behind them. The factory builds the connector, keeps the newest one for the
 * test and lets a hook change its answers before the caller gets it. Whatever should happen later,
 * the test brings about through the callbacks.
 */
#pragma once

// A vehicle connector that the test drives by hand, for the pub/sub communicator's tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/ZeoConnectorFactoryIf.h"
#include "zeo_connector/TransactionTypeGate.h"
#include "zeo_connector/ZeoConnector.h"

namespace oska_test {

// One gate serves every fake in the process and lives until exit, so a reference to it outlasts
// any single connector.
inline zeo_connector::TransactionTypeGate& UnusedGate() {
    static zeo_connector::TransactionTypeGate gate(true, zeo_connector::SCConnectionState::eConnected);
    return gate;
}

// A connector that records calls and answers with values the test chooses. The test
// plays the connector's threads by calling the callbacks itself.
class FakeZeoConnector : public zeo_connector::ZeoConnector {
public:
    FakeZeoConnector(zeo_connector::ZeoSessionCallbackIf* session, zeo_connector::ZeoPubSubCallbackIf* pubSub)
        : zeo_connector::ZeoConnector(session, pubSub, {}, UnusedGate()) {}

    zeo_connector::SessionStatus startResult = zeo_connector::SessionStatus::eStarted;
    // Pending leaves the outcome open, so the test decides when the connection succeeds or fails.
    zeo_connector::PubSubConnectResult connectResult = zeo_connector::PubSubConnectResult::ePending;
    zeo_connector::PubSubReqStatus requestStatus = zeo_connector::PubSubReqStatus::eSuccess;
    bool urlAccepted = true;

    std::vector<std::string> calls;
    std::vector<std::string> published;  // oid + " " + message type
    std::vector<unsigned char> lastPayload;
    // Starts at a value other than zero, so a publish with expiry 0 can be told from no publish at
    // all.
    std::uint32_t publishExpiry = 99;
    zeo_connector::PayloadFormat publishFormat{0};
    // Not owned, and null until a call hands one over; SubscribeTransactionTypeState and
    // GetInvocationUrl both write it, so the later call wins.
    zeo_connector::ZeoServiceControllerCallbackIf* serviceController = nullptr;
    int stops = 0;

    zeo_connector::SessionStatus Start() override {
        calls.push_back("Start");
        return startResult;
    }
    bool SubscribeTransactionTypeState(const std::string& transactionType,
                                       zeo_connector::ZeoServiceControllerCallbackIf* callback,
                                       std::uint32_t flags) override {
        calls.push_back("SubscribeTransactionTypeState " + transactionType + " " + std::to_string(flags));
        serviceController = callback;
        return true;
    }
    zeo_connector::PubSubConnectResult PubSubConnect() override {
        calls.push_back("PubSubConnect");
        return connectResult;
    }
    zeo_connector::PubSubRequestResult PubSubPublish(const std::string& oid, const std::vector<unsigned char>& payload,
                                                     std::uint32_t expiry, zeo_connector::PayloadFormat format,
                                                     const std::string& messageType, bool acknowledged) override {
        calls.push_back(std::string("PubSubPublish ") + (acknowledged ? "true" : "false"));
        published.push_back(oid + " " + messageType);
        // Payload, expiry and format are kept for the latest publish only, while `published` grows
        // with each one.
        lastPayload = payload;
        publishExpiry = expiry;
        publishFormat = format;
        // The numbers are fixed and differ from the 9 and 10 of a subscribe, so a test can tell
        // the two results apart.
        return {requestStatus, 7, 8};
    }
    zeo_connector::PubSubRequestResult PubSubSubscribe(const std::string& oid, bool acknowledged) override {
        calls.push_back("PubSubSubscribe " + oid + (acknowledged ? " true" : " false"));
        return {requestStatus, 9, 10};
    }
    bool GetInvocationUrl(const std::string& oid, zeo_connector::ZeoServiceControllerCallbackIf* callback) override {
        calls.push_back("GetInvocationUrl " + oid);
        // Stored even when the answer is false, so a test can still reach the callback after a
        // refusal.
        serviceController = callback;
        return urlAccepted;
    }
    void Stop() override {
        calls.push_back("Stop");
        ++stops;
    }
};

class FakeZeoConnectorFactory : public oska::session_handler::ZeoConnectorFactoryIf {
public:
    std::function<void(FakeZeoConnector&)> configure;
    // Mutable because Create is const. Shared ownership keeps the connector readable, its stop
    // count included, after the communicator has let go of it.
    mutable std::shared_ptr<FakeZeoConnector> last;
    bool fail = false;

    std::shared_ptr<zeo_connector::ZeoConnector> Create(zeo_connector::ZeoSessionCallbackIf* session,
                                                        zeo_connector::ZeoPubSubCallbackIf* pubSub) const override {
        // A failed creation leaves `last` as it was, so it may still point to an earlier
        // connector.
        if (fail) return nullptr;
        last = std::make_shared<FakeZeoConnector>(session, pubSub);
        // Runs before the caller sees the connector, so the chosen answers already hold for its
        // first call.
        if (configure) configure(*last);
        return last;
    }
};

}  // namespace oska_test

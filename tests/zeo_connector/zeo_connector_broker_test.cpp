// The vehicle connector against a real mosquitto broker on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "oska_test/BrokerAcl.h"
#include "oska_test/LogCapture.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/Network.h"
#include "oska_test/SoftwareTpm.h"
#include "oska_test/TempDir.h"
#include "oska_test/ThreadStats.h"
#include "oska_test/TlsFiles.h"
#include "zeo_connector/MqttClient.h"
#include "zeo_connector/TransactionTypeGate.h"
#include "zeo_connector/ZeoConnector.h"

namespace zeo_connector {
namespace {

using namespace std::chrono_literals;

// One callback, flattened so that all kinds fit in one list. What value means depends on kind: a
// status or state number, the message id for "message", or 1 and 0 for "activation".
struct Event {
    // The defaults let callbacks leave out trailing fields. The thread is no parameter because Add
    // fills it in.
    Event(std::string kind_, std::string oid_, std::vector<unsigned char> payload_, int value_ = -1,
          int requestId_ = -1, std::string text_ = "")
        : kind(std::move(kind_)),
          oid(std::move(oid_)),
          payload(std::move(payload_)),
          value(value_),
          requestId(requestId_),
          text(std::move(text_)) {}
    std::string kind;
    std::string oid;
    std::vector<unsigned char> payload;
    int value;
    int requestId;
    std::string text;
    // Lets tests check that a callback did not run on the thread of the test.
    std::thread::id thread;
};

// Records every callback of one connector.
class Recorder : public ZeoSessionCallbackIf, public ZeoPubSubCallbackIf, public ZeoServiceControllerCallbackIf {
public:
    void ZeoConnectorStatus(SessionStatus status) override { Add({"status", "", {}, int(status)}); }
    void ZeoPubSubConnectionState(PubSubConnectionState state) override { Add({"connection", "", {}, int(state)}); }
    void ZeoPublishReceived(const std::string& oid, const std::vector<unsigned char>& payload,
                            std::uint32_t messageId) override {
        Add({"message", oid, payload, int(messageId)});
    }
    void ZeoPublishAcknowledgeReceived(const std::string& oid, std::uint16_t requestId) override {
        Add({"puback", oid, {}, 0, requestId});
    }
    void ZeoSubscribeAcknowledgeReceived(const std::string& oid, SubscriptionStatus status,
                                         std::uint16_t requestId) override {
        // Here value holds the broker's answer: 0 when granted, 0x80 or more when refused.
        Add({"suback", oid, {}, status, requestId});
    }
    void ZeoUnsubscribeAcknowledgeReceived(const std::string& oid, std::uint16_t requestId) override {
        Add({"unsuback", oid, {}, 0, requestId});
    }
    void ZeoPublishFailed(const std::string& oid, std::uint16_t requestId) override {
        Add({"pubfailed", oid, {}, 0, requestId});
    }
    void ZeoSubscribeFailed(const std::string& oid, std::uint16_t requestId) override {
        Add({"subfailed", oid, {}, 0, requestId});
    }
    void ZeoUnsubscribeFailed(const std::string& oid, std::uint16_t requestId) override {
        Add({"unsubfailed", oid, {}, 0, requestId});
    }
    void ZeoSCSessionStatus(std::uint8_t status) override { Add({"scstatus", "", {}, status}); }
    void ZeoSCInvocationURL(InvocationUrlResult result) override {
        Add({"url", result.oid, {}, result.status, -1, result.url});
    }
    void ZeoSCActivationState(ActivationStateUpdate update) override {
        // No deactivation reasons means activated, recorded as 1; one reason or more gives 0.
        Add({"activation", update.transactionTypeId, {}, update.deactivationReasons.empty() ? 1 : 0});
    }
    void ZeoSCConnectionState(ConnectionStateUpdate update) override {
        Add({"scconnection", update.transactionTypeId, {}, int(update.connectionState)});
    }

    // Returns the oldest matching event, or nothing after the time-out. Events recorded before the
    // call count too and are not consumed, so a second wait for the same kind returns the same
    // event unless match tells them apart.
    std::optional<Event> WaitFor(const std::string& kind, std::chrono::milliseconds timeout = 5s,
                                 std::function<bool(const Event&)> match = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Event> found;
        // The predicate runs with the mutex held, so match must not call back into this recorder.
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& event : events_)
                if (event.kind == kind && (!match || match(event))) {
                    // Copied under the lock, because a later push_back may move the elements of
                    // events_.
                    found = event;
                    return true;
                }
            return false;
        });
        return found;
    }
    // A snapshot: to show that nothing more arrives, a test has to let some time pass before it
    // counts.
    std::size_t Count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& event : events_) n += event.kind == kind ? 1 : 0;
        return n;
    }

private:
    void Add(Event event) {
        // Must be read here, as Add still runs on the thread that delivered the callback.
        event.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A connector with its recorder, connected unless told otherwise.
struct Peer {
    // By default returns once the first connection event has arrived and been checked. EXPECT is
    // used because the fatal ASSERT macros return from the function, which a constructor does not
    // allow.
    Peer(ZeoConnectorSettings settings, TransactionTypeGate& gate, bool connect = true)
        : connector(&recorder, &recorder, std::move(settings), gate) {
        EXPECT_EQ(connector.Start(), SessionStatus::eStarted);
        if (!connect) return;
        EXPECT_EQ(connector.PubSubConnect(), PubSubConnectResult::ePending);
        auto state = recorder.WaitFor("connection");
        EXPECT_TRUE(state.has_value());
        if (state) {
            EXPECT_EQ(state->value, int(PubSubConnectionState::eConnected));
        }
    }
    // Declared before the connector, which keeps pointers to it: members are destroyed in reverse
    // order, so callbacks during the connector's shutdown still find a live recorder.
    Recorder recorder;
    ZeoConnector connector;
};

class ZeoConnectorBroker_test : public ::testing::Test {
protected:
    // With the default empty prefix, the topic on the broker is the plain oid.
    ZeoConnectorSettings SettingsFor(const oska_test::MosquittoBroker& broker, std::string prefix = "") {
        ZeoConnectorSettings settings;
        settings.brokerUrl = broker.Url();
        settings.topicPrefix = std::move(prefix);
        settings.connectTimeout = 5s;
        return settings;
    }
    // A connector with `settings` never gets connected.
    void ExpectConnectionFails(const ZeoConnectorSettings& settings) {
        // Not connected by the constructor, which would expect success.
        Peer peer(settings, gate_, false);
        ASSERT_EQ(peer.connector.PubSubConnect(), PubSubConnectResult::ePending);
        auto state = peer.recorder.WaitFor("connection", 10s);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->value, int(PubSubConnectionState::eConnectionFailed));
    }
    // Subscribes and waits for the broker's answer, so that messages published afterwards meet a
    // standing subscription. A failed ASSERT leaves just this helper; the calling test goes on.
    void Subscribe(Peer& peer, const std::string& oid, int expectedStatus = 0) {
        auto request = peer.connector.PubSubSubscribe(oid, true);
        ASSERT_EQ(request.status, PubSubReqStatus::eSuccess);
        // Matched by oid, since acknowledgements of earlier subscriptions are still in the
        // recorder.
        auto ack = peer.recorder.WaitFor("suback", 5s, [&](const Event& e) { return e.oid == oid; });
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ack->requestId, request.requestId);
        // expectedStatus chooses between granted and refused: 0 must match exactly, while a value
        // such as 0x87 accepts any code from 0x80 up, where MQTT 5 puts its failure codes.
        if (expectedStatus == 0) {
            EXPECT_EQ(ack->value, 0);
        } else {
            EXPECT_GE(ack->value, 0x80);
        }
    }

    oska_test::TempDir dir_;
    // Starts activated and connected. As a fixture member it outlives the peers a test creates,
    // which take it by reference.
    TransactionTypeGate gate_{true, SCConnectionState::eConnected};
};

TEST_F(ZeoConnectorBroker_test, RoundTripsBinaryMessagesUnderTheTopicPrefixWithContentType) {
    oska_test::MosquittoBroker broker({dir_.Path(), "", ""});
    Peer vehicle(SettingsFor(broker, "vehicles/V1/"), gate_);
    Peer other(SettingsFor(broker, "vehicles/V2/"), gate_);
    Peer backend(SettingsFor(broker, "vehicles/V1/"), gate_);
    // Ids must differ even with equal settings, because an MQTT broker drops the older connection
    // when a second client arrives with the same id.
    EXPECT_NE(vehicle.connector.ClientId(), backend.connector.ClientId());

    // A raw observer sees the real topic and the content type.
    std::mutex mutex;
    // Filled by the handlers and read by the test, so both take the mutex.
    std::vector<std::pair<std::string, std::string>> seen;
    bool subscribed = false;
    MqttClient::Handlers handlers;
    handlers.subscribeDone = [&](std::uint16_t, const std::string&, SubscriptionStatus status, bool ok) {
        std::lock_guard<std::mutex> lock(mutex);
        subscribed = ok && status == zeo_connector::kSubscriptionGranted;
    };
    handlers.message = [&](const std::string& topic, const std::vector<unsigned char>&,
                           const std::string& contentType) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(topic, contentType);
    };
    std::string error;
    // Created after the variables its handlers capture and therefore destroyed before them. Its
    // settings have no prefix, so it sees topics as the broker does.
    auto observer = MqttClient::Create(SettingsFor(broker), "observer", handlers, error);
    ASSERT_TRUE(observer) << error;
    ASSERT_TRUE(observer->Connect());
    ASSERT_TRUE(oska_test::WaitUntil([&] { return observer->Connected(); }, 5s));
    ASSERT_EQ(observer->Subscribe("vehicles/#", true, "").status, PubSubReqStatus::eSuccess);

    // The vehicle and the other peer subscribe to the same oid, so just the prefix keeps their
    // messages apart.
    Subscribe(vehicle, "CTDH2");
    Subscribe(other, "CTDH2");
    // The broker has granted the observer's subscription once its SUBACK is in.
    ASSERT_TRUE(oska_test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> l(mutex);
            return subscribed;
        },
        5s));

    // Bytes that text handling would damage: 0x00 ends a C string, 0xff does not occur in UTF-8,
    // and 0x0a is a line feed.
    const std::vector<unsigned char> payload{0x00, 0xff, 0xfe, 0x80, 0x0a};
    auto publish = backend.connector.PubSubPublish("CTDH2", payload, 0, PayloadFormat::eBinary, "Type_v1", true);
    ASSERT_EQ(publish.status, PubSubReqStatus::eSuccess);
    auto ack = backend.recorder.WaitFor("puback");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->oid, "CTDH2");
    EXPECT_EQ(ack->requestId, publish.requestId);

    auto message = vehicle.recorder.WaitFor("message");
    ASSERT_TRUE(message);
    // The prefix is taken off again: the message travels as vehicles/V1/CTDH2 and is reported as
    // CTDH2.
    EXPECT_EQ(message->oid, "CTDH2");
    EXPECT_EQ(message->payload, payload);
    EXPECT_NE(message->thread, std::this_thread::get_id());
    EXPECT_FALSE(other.recorder.WaitFor("message", 200ms));  // other vehicle, other prefix

    // Needs a wait of its own, because delivery to the vehicle says nothing about delivery to the
    // observer.
    ASSERT_TRUE(oska_test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> l(mutex);
            return !seen.empty();
        },
        5s));
    // Declared after the observer, so the mutex is released before the observer is destroyed and a
    // handler waiting for it can finish.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.front().first, "vehicles/V1/CTDH2");
    EXPECT_EQ(seen.front().second, "Type_v1");
}

// A retained message is never delivered at subscription time, so it cannot act twice
// (a retained DH0 would otherwise wipe the store again at every new wait); a message
// published while the subscription stands arrives, retained or not.
TEST_F(ZeoConnectorBroker_test, RetainedMessagesAreNotDeliveredAtSubscription) {
    oska_test::MosquittoBroker broker({dir_.Path(), "", ""});
    const auto publishRetained = [&](const std::string& text) {
        // With -q 1 the program waits for the broker's acknowledgement, so the message is stored
        // by the time the command returns; -r makes it retained.
        const std::string command =
            "mosquitto_pub -q 1 -r -h 127.0.0.1 -p " + std::to_string(broker.Port()) + " -t CTDH0 -m " + text;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    publishRetained("old");
    Peer vehicle(SettingsFor(broker), gate_);
    Subscribe(vehicle, "CTDH0");
    // The subscription is already acknowledged here, so a retained "old" would be on its way and
    // show up within this wait.
    EXPECT_FALSE(vehicle.recorder.WaitFor("message", 500ms));

    // Also retained, so it replaces "old" on the broker. It must reach the standing subscription
    // now, but not the one that "later" makes below.
    publishRetained("live");
    auto live = vehicle.recorder.WaitFor("message");
    ASSERT_TRUE(live);
    EXPECT_EQ(std::string(live->payload.begin(), live->payload.end()), "live");

    Peer later(SettingsFor(broker), gate_);
    Subscribe(later, "CTDH0");
    EXPECT_FALSE(later.recorder.WaitFor("message", 500ms));
    // Just "live" was counted, so "old" did not come late either.
    EXPECT_EQ(vehicle.recorder.Count("message"), 1u);
}

TEST_F(ZeoConnectorBroker_test, AclRefusalsOfSubscribeAndPublishAreReportedAsFailures) {
    oska_test::MosquittoBroker broker(
        {dir_.Path(), oska_test::RefusingAclConfig(dir_.Path(), {"allowed"}, {"allowed"}), ""});
    Peer peer(SettingsFor(broker), gate_);
    Subscribe(peer, "allowed");
    // 0x87 is the MQTT 5 code for "not authorized".
    Subscribe(peer, "denied", 0x87);

    auto refused = peer.connector.PubSubPublish("denied", {1}, 0, PayloadFormat::eBinary, "T", true);
    // Success here means that the request was taken on; the broker's refusal follows as a
    // "pubfailed" event with the same request id.
    ASSERT_EQ(refused.status, PubSubReqStatus::eSuccess);
    auto failed = peer.recorder.WaitFor("pubfailed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->requestId, refused.requestId);
    EXPECT_EQ(failed->oid, "denied");

    // A refusal must not cost the connection: the same peer can still publish, and it receives its
    // own message because it subscribed to that topic.
    ASSERT_EQ(peer.connector.PubSubPublish("allowed", {1}, 0, PayloadFormat::eBinary, "T", true).status,
              PubSubReqStatus::eSuccess);
    EXPECT_TRUE(peer.recorder.WaitFor("puback"));
    EXPECT_TRUE(peer.recorder.WaitFor("message", 5s, [](const Event& e) { return e.oid == "allowed"; }));
}

TEST_F(ZeoConnectorBroker_test, BrokerStopIsReportedAsLostAndANewConnectorConnectsAfterRestart) {
    oska_test::MosquittoBroker broker({dir_.Path(), "", ""});
    Peer peer(SettingsFor(broker), gate_);
    Subscribe(peer, "topic");

    broker.Stop();
    // The event from connecting is still in the recorder, so the matcher skips it and waits for
    // the first state other than connected.
    auto lost = peer.recorder.WaitFor("connection", 10s,
                                      [](const Event& e) { return e.value != int(PubSubConnectionState::eConnected); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->value, int(PubSubConnectionState::eConnectionLost));
    EXPECT_EQ(peer.connector.PubSubPublish("topic", {1}, 0, PayloadFormat::eBinary, "T", true).status,
              PubSubReqStatus::eDisconnected);

    // No hidden reconnection: the lost connector stays down, a new one connects.
    broker.Start();
    // Uses the same broker object, so the settings still lead to it after the restart.
    Peer again(SettingsFor(broker), gate_);
    Subscribe(again, "topic");
    std::this_thread::sleep_for(300ms);
    // Two events, connected and lost. A reconnection during the pause before this would have added
    // a third.
    EXPECT_EQ(peer.recorder.Count("connection"), 2u);
}

TEST_F(ZeoConnectorBroker_test, UnreachableBrokerIsReportedAsConnectionFailure) {
    ZeoConnectorSettings settings;
    // The port was just found free, so no broker is expected to answer there.
    settings.brokerUrl = "mqtt://127.0.0.1:" + std::to_string(oska_test::FreeLoopbackPort());
    Peer peer(settings, gate_, false);
    // Before PubSubConnect the answer is eNotStarted, unlike eDisconnected, which a publish gets
    // after a connection was lost.
    EXPECT_EQ(peer.connector.PubSubPublish("t", {1}, 0, PayloadFormat::eBinary, "T", true).status,
              PubSubReqStatus::eNotStarted);
    ASSERT_EQ(peer.connector.PubSubConnect(), PubSubConnectResult::ePending);
    auto state = peer.recorder.WaitFor("connection", 10s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->value, int(PubSubConnectionState::eConnectionFailed));
}

TEST_F(ZeoConnectorBroker_test, StartIsRejectedForUnusableSettings) {
    ZeoConnectorSettings settings;
    settings.brokerUrl = "mqtts://127.0.0.1:8883";  // no CA to verify the broker
    Recorder recorder;
    ZeoConnector connector(&recorder, &recorder, settings, gate_);
    // Settings are judged in Start, without a connection attempt. After a rejection each call
    // below must fail at once, as no callback would follow.
    EXPECT_EQ(connector.Start(), SessionStatus::eRejected);
    EXPECT_EQ(connector.PubSubConnect(), PubSubConnectResult::eFailed);
    EXPECT_FALSE(connector.GetInvocationUrl(ZeoConnector::kBrokerConnectionOid, &recorder));
    EXPECT_EQ(connector.PubSubSubscribe("t", true).status, PubSubReqStatus::eNotStarted);
}

TEST_F(ZeoConnectorBroker_test, ServiceControllerReportsGateChangesAndBrokerUrlOnItsOwnThread) {
    // A gate of its own that begins as not available, so the later state changes are real changes.
    TransactionTypeGate gate(true, SCConnectionState::eNotAvailable);
    ZeoConnectorSettings settings;
    // The test does not call PubSubConnect, so this address is just text to be handed back.
    settings.brokerUrl = "mqtt://broker.example:1884";
    Recorder recorder;
    ZeoConnector connector(&recorder, &recorder, settings, gate);
    ASSERT_EQ(connector.Start(), SessionStatus::eStarted);
    // Asks for the current state as well, so both reports below come without a change of the gate.
    ASSERT_TRUE(connector.SubscribeTransactionTypeState("TT", &recorder, kReportCurrentAndChanges));

    auto activation = recorder.WaitFor("activation");
    ASSERT_TRUE(activation);
    EXPECT_EQ(activation->oid, "TT");
    EXPECT_EQ(activation->value, 1);
    EXPECT_NE(activation->thread, std::this_thread::get_id());
    auto first = recorder.WaitFor("scconnection");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, int(SCConnectionState::eNotAvailable));

    gate.SetConnectionState(SCConnectionState::eOnDemand);
    // 2 is the number of eOnDemand. The matcher is needed because the earlier report is still
    // recorded and would be found first.
    EXPECT_TRUE(recorder.WaitFor("scconnection", 5s, [](const Event& e) { return e.value == 2; }));
    EXPECT_EQ(recorder.Count("activation"), 1u);  // only what changed is reported again
    gate.SetActivated(false);
    EXPECT_TRUE(recorder.WaitFor("activation", 5s, [](const Event& e) { return e.value == 0; }));

    ASSERT_TRUE(connector.GetInvocationUrl(ZeoConnector::kBrokerConnectionOid, &recorder));
    auto url = recorder.WaitFor("url");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->value, 0);
    EXPECT_EQ(url->oid, "XOLA-BrokerConnections.COMQTTTarvex");
    EXPECT_EQ(url->text, "mqtt://broker.example:1884");
    ASSERT_TRUE(connector.GetInvocationUrl("Other.Connection", &recorder));
    auto unknown = recorder.WaitFor("url", 5s, [](const Event& e) { return e.oid == "Other.Connection"; });
    ASSERT_TRUE(unknown);
    // An unknown oid is answered too, with a non-zero status and an empty URL, so the caller does
    // not wait in vain.
    EXPECT_NE(unknown->value, 0);
    EXPECT_EQ(unknown->text, "");

    connector.Stop();
    // Counted after Stop, so reports delivered until then do not matter; the gate change that
    // follows must add none.
    const auto before = recorder.Count("scconnection");
    gate.SetConnectionState(SCConnectionState::eConnected);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.Count("scconnection"), before);
}

TEST_F(ZeoConnectorBroker_test, LogsInWithCredentialsFileAndNeverLogsThePassword) {
    const auto passwords = dir_ / "passwords";
    // -c creates the password file and -b takes the password from the command line, so no prompt
    // blocks the test.
    ASSERT_EQ(
        std::system(("mosquitto_passwd -c -b " + passwords.string() + " vehicle S3cr3t-pw >/dev/null 2>&1").c_str()),
        0);
    oska_test::MosquittoBroker broker(
        {dir_.Path(), "allow_anonymous false\npassword_file " + passwords.string() + "\n", ""});
    // Capturing starts before the first connector exists, so its start and login are covered.
    oska_test::LogCapture log;

    auto settings = SettingsFor(broker);
    settings.credentialsFile = dir_ / "credentials";
    // User name on the first line, password on the second.
    oska_test::WriteFile(settings.credentialsFile, "vehicle\nS3cr3t-pw\n");
    ::chmod(settings.credentialsFile.c_str(), 0600);
    Peer good(settings, gate_);

    // The first peer has connected by now, so the same file can be reused for the failing login.
    oska_test::WriteFile(settings.credentialsFile, "vehicle\nwrong-pw\n");
    Peer bad(settings, gate_, false);
    ASSERT_EQ(bad.connector.PubSubConnect(), PubSubConnectResult::ePending);
    auto state = bad.recorder.WaitFor("connection");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->value, int(PubSubConnectionState::eConnectionFailed));

    // Covers the accepted and the refused login, as a failure message could quote the password
    // just as well.
    for (const auto& text : log.Texts()) {
        EXPECT_EQ(text.find("S3cr3t"), std::string::npos) << text;
        EXPECT_EQ(text.find("wrong-pw"), std::string::npos) << text;
    }
}

TEST_F(ZeoConnectorBroker_test, IdleConnectionSleepsUntilItsKeepAliveAndStopDisconnectsAtOnce) {
    oska_test::MosquittoBroker broker({dir_.Path(), "", ""});
    oska_test::LogCapture log;
    auto settings = SettingsFor(broker);
    // Far longer than the one-second window below, so no keep-alive traffic is due while wake-ups
    // are counted.
    settings.keepAliveSeconds = 60;
    auto peer = std::make_unique<Peer>(settings, gate_);
    Subscribe(*peer, "idle");

    // The thread is found by its name, and the baseline is taken after the subscription has been
    // acknowledged.
    const auto before = oska_test::SleepsOfThread("zeoNetwork");
    ASSERT_TRUE(before.has_value());
    std::this_thread::sleep_for(1s);  // a window to count wake-ups in, not a timing
    // One sleep is tolerated, for a thread that was still settling when the baseline was read; a
    // polling thread would add many.
    EXPECT_LE(*oska_test::SleepsOfThread("zeoNetwork") - *before, 1) << "the network thread polls while idle";

    // Without a wake-up, Stop would give up waiting for the sleeping thread (it sleeps
    // until the keep-alive, a minute) and leave it behind.
    peer->connector.Stop();
    EXPECT_FALSE(log.Contains("still connecting"));
    // A joined thread can stay listed under /proc for a moment after the join returns; one
    // left behind would stay until its keep-alive, a minute.
    EXPECT_TRUE(oska_test::WaitUntil([] { return !oska_test::SleepsOfThread("zeoNetwork").has_value(); }, 2s))
        << "the network thread outlived Stop";
}

// Peak resident memory of this process since the last reset, in KiB.
long PeakRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Skips the six characters of "VmHWM:". std::stol passes over the blanks and stops at the
        // unit, so "VmHWM:   51200 kB" gives 51200.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(ZeoConnectorBroker_test, OversizedPublishNeverReachesTheProcessAndTheSubscriptionStays) {
    oska_test::MosquittoBroker broker({dir_.Path(), "", ""});
    oska_test::LogCapture log;
    auto settings = SettingsFor(broker);
    // 64 KiB, so the 48 MiB message below is 768 times too large while "small" fits easily.
    settings.maxPayloadBytes = std::size_t{64} * 1024;
    Peer vehicle(settings, gate_);
    Subscribe(vehicle, "inbox");

    constexpr std::size_t kHugeBytes = std::size_t{48} * 1024 * 1024;
    const auto huge = dir_ / "huge.bin";
    // The temporary string itself takes 48 MiB in this process, so the file has to be written
    // before the peak is restarted. The stream closes at the end of the statement.
    std::ofstream(huge, std::ios::binary) << std::string(kHugeBytes, 'x');
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here
    const long peakBefore = PeakRssKiB();

    // A separate process publishes, so its memory for the huge file does not count towards the
    // peak measured here.
    const std::string publish = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.Port()) + " -q 1 -t inbox ";
    ASSERT_EQ(std::system((publish + "-f " + huge.string()).c_str()), 0);
    ASSERT_EQ(std::system((publish + "-m small").c_str()), 0);

    // The broker keeps the order of one publisher: once the small message is here, the
    // huge one has been dropped on the broker's side, not read and then dropped here.
    auto small = vehicle.recorder.WaitFor("message");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->payload, std::vector<unsigned char>({'s', 'm', 'a', 'l', 'l'}));
    EXPECT_EQ(vehicle.recorder.Count("message"), 1u);
    EXPECT_FALSE(log.Contains("dropped a message"));
    // Half the message size: 48 MiB is 49152 KiB, so the peak may grow by less than 24576 KiB.
    // Holding the message even once would exceed that.
    EXPECT_LT(PeakRssKiB() - peakBefore, static_cast<long>(kHugeBytes / 1024 / 2));
    EXPECT_EQ(vehicle.recorder.Count("connection"), 1u);  // still the first connection, never lost
}

// A broker with a TLS listener for the files MakeTlsFiles made under `files` (a path prefix).
struct TlsBroker {
    TlsBroker(const std::filesystem::path& dir, const std::string& files, const std::string& extraConfig)
        : broker({dir,
                  "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + files + "-ca.pem\ncertfile " + files +
                      "-server.pem\nkeyfile " + files + "-server.key\ntls_version tlsv1.2\n" + extraConfig,
                  ""}) {}
    // Settings that reach it and trust the CA of `files`.
    ZeoConnectorSettings Settings(const std::string& files) const {
        // The URL says localhost, a name that the certificate from MakeTlsFiles lists, so the
        // check of the host name can succeed.
        ZeoConnectorSettings settings;
        settings.brokerUrl = "mqtts://localhost:" + std::to_string(port);
        settings.caFile = files + "-ca.pem";
        settings.connectTimeout = 5s;
        return settings;
    }
    // Declared before the broker, because members are initialised in this order and the broker's
    // configuration contains the port.
    std::uint16_t port = oska_test::FreeLoopbackPort();
    oska_test::MosquittoBroker broker;
};

TEST_F(ZeoConnectorBroker_test, ConnectsOverTlsOnlyToABrokerItsCaVouchesFor) {
    ASSERT_TRUE(oska_test::MakeTlsFiles(dir_.Path(), "good"));
    // A second authority with the same kind of files, but unrelated to the broker's certificate.
    ASSERT_TRUE(oska_test::MakeTlsFiles(dir_.Path(), "other"));
    const std::string d = dir_.Path().string() + "/good";
    TlsBroker tls(dir_.Path(), d, "");
    ASSERT_TRUE(oska_test::WaitForListener(tls.port, 5s));

    ZeoConnectorSettings settings = tls.Settings(d);
    Peer trusted(settings, gate_);
    Subscribe(trusted, "tls-topic");

    // Just the CA changes; broker, port and host name stay the same, so the failure comes down to
    // the verification.
    settings.caFile = dir_.Path().string() + "/other-ca.pem";
    ExpectConnectionFails(settings);
}

// TLS client authentication with the client key inside a real TPM (swtpm): the broker asks
// for a client certificate and accepts only one its CA issued; the connector signs the
// handshake through the tpm2 provider.
TEST_F(ZeoConnectorBroker_test, AuthenticatesToTheBrokerWithAClientKeyInsideTheTpm) {
    // Skips with the reason where no software TPM can be used, so the test does not fail for lack
    // of it.
    if (const auto why = oska_test::SoftwareTpm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const oska_test::SoftwareTpm tpm;
    ASSERT_TRUE(tpm.Started());
    ASSERT_TRUE(oska_test::MakeTlsFiles(dir_.Path(), "good"));
    const std::string d = dir_.Path().string() + "/good";
    const auto clientKey = dir_.Path() / "client.tss2.pem";
    ASSERT_TRUE(tpm.MakeKey(clientKey));
    // Signed by the same CA that the broker has as its cafile, which is why the broker accepts the
    // client.
    ASSERT_TRUE(
        tpm.IssueCertificate(clientKey, "/CN=oska-vehicle", d + "-ca.pem", d + "-ca.key", dir_.Path() / "client.pem"));
    // Makes mosquitto demand a client certificate during the handshake.
    TlsBroker tls(dir_.Path(), d, "require_certificate true\n");
    ASSERT_TRUE(oska_test::WaitForListener(tls.port, 5s));

    ZeoConnectorSettings settings = tls.Settings(d);
    // First, before any connection whose TLS context the MQTT library made itself. The
    // composition root hands the provider its TPM.
    ::setenv("TPM2OPENSSL_TCTI", tpm.Tcti().c_str(), 1);
    settings.certFile = (dir_.Path() / "client.pem").string();
    settings.tpmKey = clientKey.string();
    settings.tpmTcti = tpm.Tcti();
    // An empty string means that the settings are usable; otherwise the comparison prints the
    // complaint.
    EXPECT_EQ(ValidateSettings(settings), "");
    Peer vehicle(settings, gate_);
    Subscribe(vehicle, "tpm-topic");
    // The context made for the TPM key verifies the broker: another CA, no connection.
    ASSERT_TRUE(oska_test::MakeTlsFiles(dir_.Path(), "other"));
    // A copy, so the certificate and the TPM key stay set and the CA is the one difference.
    auto otherCa = settings;
    otherCa.caFile = dir_.Path().string() + "/other-ca.pem";
    ExpectConnectionFails(otherCa);
    // Without a client certificate the broker refuses the connection.
    settings.certFile.clear();
    // Cleared together with the certificate, as the two belong together. The CA is still the right
    // one, so here it is the broker that refuses.
    settings.tpmKey.clear();
    ExpectConnectionFails(settings);
}

}  // namespace
}  // namespace zeo_connector

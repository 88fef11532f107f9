// A broker under load, as a fleet meets it: the real session handler runs real key
// agreements through the real connector to a real mosquitto, behind a front that refuses
// connections with MQTT v5 CONNACK reason codes until the test lets them through. A
// refusal must count as a failure whose retry waits grow, and the agreement must go on once
// the broker accepts. The waits come from a fake random source that draws a thousandth of
// each window, so the growth shows in milliseconds; the message factory, the trust store
// and the lifecycle adapter are fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "../session_handler/SessionHandlerFakes.h"
#include "BrokerTestLoop.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakeRandomSource.h"
#include "oska_test/LogCapture.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/RefusingBrokerFront.h"
#include "oska_test/TempDir.h"
#include "oska_test/TestEnvironment.h"
#include "service/PubSubCommunicatorFactory.h"
#include "service/ServiceSettings.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using namespace std::chrono_literals;

class BrokerRefusal_test : public ::testing::Test {
protected:
    BrokerRefusal_test() {
        random_->fallback = FakeRandomSource::kAllOnes / 1000;  // 20 ms of 20 s, 40 ms of 40 s, ...
        ticker_->Begin(dispatcher_);
    }

    ~BrokerRefusal_test() override {
        if (sut_) sut_->StopFsm();  // stops the agreement and so its connection
    }

    void Start() {
        std::string problem;
        const auto settings = ReadVehicleSettings(SettingsTable({{"OSKA_BROKER_URL", front_.Url()},
                                                                 {"OSKA_MQTT_CLIENT_ID", "refused-vehicle"},
                                                                 {"OSKA_MQTT_CONNECT_TIMEOUT_MS", "5000"},
                                                                 {"OSKA_STATE_DIR", dir_.Path().string()}}),
                                                  problem);
        ASSERT_TRUE(settings) << problem;
        ASSERT_EQ(settings->timing.retry.pace, RetryBackoffSettings::Pace::eJittered);  // the default
        auto gate = std::make_shared<zeo_connector::TransactionTypeGate>(settings->gate);
        OskaSessionHandlerFsm::ComponentMakers makers{
            [this](const std::shared_ptr<SessionCryptoIf>&) { return std::shared_ptr<MessageFactoryIf>(messages_); },
            [broker = settings->broker, gate] { return std::make_shared<PubSubCommunicatorFactory>(broker, gate); },
            nullptr, random_};
        sut_ = std::make_shared<OskaSessionHandlerFsm>(lifecycle_, crypto_, idProvider_, keyAgreements_, dh0Waits_,
                                                       timers_, 120s, 300s, std::move(makers), settings->timing);
        sut_->Start(dispatcher_);
    }

    bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
        return oska_test::RunUntil(*dispatcher_, condition, timeout);
    }
    static std::string Failure(int n, int waitMs) {
        return "OSKA Session Handler: failure " + std::to_string(n) + " in a row, next try in " +
               std::to_string(waitMs) + " ms";
    }
    std::string Log() const {
        std::string text;
        for (const auto& line : log_.Texts()) text += line + "\n";
        return text;
    }
    bool Dh1Built() const {
        return std::any_of(messages_->calls.begin(), messages_->calls.end(),
                           [](const std::string& call) { return call.starts_with("CreateDH1Message 118 0"); });
    }

    TempDir dir_;
    LogCapture log_;
    MosquittoBroker broker_{MosquittoBroker::Options{dir_.Path(), "", ""}};
    RefusingBrokerFront front_{broker_.Port()};
    std::shared_ptr<JumpClockDispatcher> dispatcher_ = std::make_shared<JumpClockDispatcher>();
    std::shared_ptr<Ticker> ticker_ = std::make_shared<Ticker>();
    std::shared_ptr<FakeRandomSource> random_ = std::make_shared<FakeRandomSource>();
    std::shared_ptr<FakeMessageFactory> messages_ = std::make_shared<FakeMessageFactory>();
    std::shared_ptr<FakeIdProvider> idProvider_ = std::make_shared<FakeIdProvider>();
    std::shared_ptr<FakeSessionCrypto> crypto_ = std::make_shared<FakeSessionCrypto>();  // no secret yet
    FakeLifecycleAdapterFactory lifecycle_;
    OskaKeyAgreementFactory keyAgreements_;
    FakeBackEndInitiatedDhFactory dh0Waits_;
    FakeExpiryTimerFactory timers_;
    std::shared_ptr<OskaSessionHandlerFsm> sut_;
};

TEST_F(BrokerRefusal_test, ServerBusyIsAFailureWhoseRetriesGrowUntilTheBrokerAcceptsAndTheAgreementGoesOn) {
    idProvider_->SetFixed(TimeStamp(std::chrono::seconds(1700000000)));  // master session 118
    front_.Refuse(0x89);
    Start();

    // Each refused CONNECT fails the agreement; the next waits a twice as wide window.
    ASSERT_TRUE(RunUntil([&] { return log_.Count(Failure(4, 160)) == 1; })) << Log();
    EXPECT_EQ(front_.Refused(), 4);
    EXPECT_EQ(front_.Relayed(), 0);
    for (const auto& [n, waitMs] : {std::pair{1, 20}, {2, 40}, {3, 80}}) {
        EXPECT_EQ(log_.Count(Failure(n, waitMs)), 1u) << n;
    }
    EXPECT_EQ(log_.Count("ZeoConnector: broker refused the connection: Server busy (137), not now: tried again after "
                         "a growing wait"),
              4u);
    EXPECT_EQ(log_.Count("FsmStateWaitKeyAgreement: Key Agreement failed, retry in 0s"), 4u);
    EXPECT_FALSE(Dh1Built());

    // The broker takes connections again: the 5th attempt reaches mosquitto, subscribes and
    // builds its DH1.
    front_.Relay();
    ASSERT_TRUE(RunUntil([&] { return Dh1Built(); })) << Log();  // read between two steps of the loop
    EXPECT_EQ(front_.Refused(), 4);
    EXPECT_EQ(front_.Relayed(), 1);
    EXPECT_EQ(sut_->GetStateName(), "FsmStateWaitKeyAgreement");
    EXPECT_EQ(log_.Count("OskaKeyAgreement: Subscribing to XOLA-OskaKeyEst-8124.CTDH2"), 1u);
}

struct RefusalCase {
    const char* name;
    std::uint8_t reasonCode;
    std::string serverReference;  // sent in the CONNACK when not empty
    std::string line;             // the connector's log line, after its common beginning
};

class BrokerRefusal_codes : public BrokerRefusal_test, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BrokerRefusal_codes, CountsAsAFailureAndIsLoggedWithWhatTheBrokerSaid) {
    const RefusalCase& c = GetParam();
    idProvider_->SetFixed(TimeStamp(std::chrono::seconds(1700000000)));
    front_.Refuse(c.reasonCode, c.serverReference);
    Start();
    ASSERT_TRUE(RunUntil([&] { return log_.Count(Failure(2, 40)) == 1; })) << Log();
    EXPECT_EQ(log_.Count("ZeoConnector: broker refused the connection: " + c.line), 2u) << Log();
    EXPECT_EQ(front_.Refused(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, BrokerRefusal_codes,
    ::testing::Values(
        RefusalCase{"ServerUnavailable", 0x88, "",
                    "Server unavailable (136), not now: tried again after a growing wait"},
        RefusalCase{"QuotaExceeded", 0x97, "", "Quota exceeded (151), not now: tried again after a growing wait"},
        RefusalCase{"ConnectionRateExceeded", 0x9f, "",
                    "Connection rate exceeded (159), not now: tried again after a growing wait"},
        RefusalCase{"UseAnotherServer", 0x9c, "broker-2.example.net:8883",
                    "Use another server (156), server reference: broker-2.example.net:8883"},
        RefusalCase{"ServerMovedWithoutReference", 0x9d, "", "Server moved (157), server reference: none"}),
    [](const ::testing::TestParamInfo<RefusalCase>& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace
}  // namespace oska::session_handler

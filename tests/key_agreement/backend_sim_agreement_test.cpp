// The vehicle's key agreement machines with the real session cryptography, message factory
// and trust store, through a real broker, against the backend simulator as a separate process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>

#include "BackendSimProcess.h"
#include "BrokerTestLoop.h"
#include "messages/MessageFactory.h"
#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/OskaBackEndInitiatedDhIf.h"
#include "oska_ports/OskaKeyAgreementIf.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/SessionCryptoIf.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/LogCapture.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/TempDir.h"
#include "service/PubSubCommunicatorFactory.h"
#include "session_crypto/SessionCrypto.h"
#include "session_handler/OskaBackEndInitiatedDhFactory.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "zeo_connector/MqttClient.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using namespace std::chrono_literals;

// Runs the vehicle's side on the test thread: the machines move only while RunUntil turns the
// dispatcher, whereas the broker and the simulator run on their own. Two clocks are moved
// separately. The dispatcher's offset makes deadlines pass, and `shift_` changes the authentic
// time from which master sessions are derived.
class BackendSimAgreement_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "vehicle");
        std::filesystem::create_directories(dir_ / "backend");
        const dornek::sec::crypto::CryptoSettings crypto{dir_ / "vehicle", {}, {}, ProvisionedPki::Default() / "zeph"};
        zeo_connector::ZeoConnectorSettings broker;
        broker.brokerUrl = broker_.Url();
        communicators_ = std::make_shared<PubSubCommunicatorFactory>(
            broker, std::make_shared<zeo_connector::TransactionTypeGate>(zeo_connector::TransactionTypeGateSettings{}));
        parent_->Attach(dispatcher_);
        // DispatchStep can sleep until an event arrives. The ticker's timer keeps waking it, so
        // RunUntil gets to check its condition and its timeout even when no machine has anything
        // to do.
        ticker_->Begin(dispatcher_);
        sessionCrypto_ = std::make_shared<SessionCrypto>("OSKA", crypto);
        messageFactory_ = std::make_shared<MessageFactory>(sessionCrypto_, crypto);
        // Authentic time from the system clock, moved by `shift_`: the backend simulator
        // judges the DH1's master session by its container time.
        idProvider_->source = [this] { return TimeStamp(std::chrono::system_clock::now()) + shift_; };
        msid_ = idProvider_->GetCurrentTime().GetMasterSessionId();
    }

    // Moves authentic time to `hours` into the last session of the next master session: always
    // ahead of the test PKI's issue, whatever the day, and within its validity.
    void ToLastSession(std::chrono::hours hours) {
        const TimeStamp now = idProvider_->GetCurrentTime();
        // Added to the shift because `now` already contains the old one. If the next master
        // session begins at N, the terms lead from now to N, on to the end of that master session,
        // back by one session and forward by `hours`. With 30 hours the time lies 30 hours into
        // that last session.
        shift_ +=
            now.GetTimeToNextMasterSession() + TimeStamp::kMasterSessionPeriod - TimeStamp::kSessionPeriod + hours;
        // The move has crossed into another master session, so the id taken in SetUp no longer
        // fits.
        msid_ = idProvider_->GetCurrentTime().GetMasterSessionId();
    }

    // Each start gets its own log file, so a search after a restart cannot match lines of the
    // previous process. The state folder stays the same. The new process starts before the
    // assignment drops the old one, so a test that restarts must end the old one first.
    void StartSimulator(const std::vector<std::string>& extra = {}) {
        simulator_ = StartBackendSim(dir_ / "backend", broker_.Url(), extra,
                                     dir_ / ("backend-sim-" + std::to_string(simulators_++) + ".log"));
    }

    // Runs one agreement to its report and returns the report's info: 0 for success, 1 for a
    // failed attempt, -1 if none came in time. A primary of 0 means that there is none.
    int RunAgreement(std::uint32_t masterSessionId, std::uint32_t primary, std::chrono::nanoseconds jumpAfterDh1 = {}) {
        // Reports of earlier runs stay in the list, so only growth beyond this count marks the new
        // one.
        const auto before = parent_->deliveries.size();
        auto agreement = OskaKeyAgreementFactory().Create(sessionCrypto_, idProvider_, communicators_, messageFactory_);
        EXPECT_TRUE(agreement->Start(dispatcher_, parent_, 3, masterSessionId, primary));
        if (jumpAfterDh1.count() != 0) {
            // Jumping only after the bad DH2 was handled makes sure that the attempt fails for
            // that reason and not for a missing answer. The search covers the whole captured log,
            // so a line from an earlier run would match too.
            EXPECT_TRUE(RunUntil([&] { return log_.Contains("DH2 message handling failed"); }));
            dispatcher_->offset = dispatcher_->offset.load() + jumpAfterDh1;
        }
        EXPECT_TRUE(RunUntil([&] { return parent_->deliveries.size() > before; }));
        return parent_->deliveries.size() > before ? parent_->deliveries.back().eventInfo : -1;
    }

    bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
        // The qualified name is needed, since the plain one would find this member. The timeout
        // runs on the real steady clock, so a jump of the dispatcher's offset does not use it up.
        return oska_test::RunUntil(*dispatcher_, condition, timeout);
    }

    bool Confirmed(std::uint32_t masterSessionId) {
        // Any code other than eOk counts as not confirmed.
        return sessionCrypto_->SharedSecretExists(masterSessionId) == OskaReturnCodes::eOk;
    }

    // Declared before the broker, which is built with its path. Members are destroyed in reverse
    // order, so the simulator goes first, then the broker, and the folder last.
    TempDir dir_;
    LogCapture log_;
    MosquittoBroker broker_{MosquittoBroker::Options{dir_.Path(), "", ""}};
    std::shared_ptr<JumpClockDispatcher> dispatcher_ = std::make_shared<JumpClockDispatcher>();
    std::shared_ptr<Ticker> ticker_ = std::make_shared<Ticker>();
    std::shared_ptr<RecordingParent> parent_ = std::make_shared<RecordingParent>();
    std::shared_ptr<oska_test::FakeIdProvider> idProvider_ = std::make_shared<oska_test::FakeIdProvider>();
    std::chrono::nanoseconds shift_{0};
    std::shared_ptr<PubSubCommunicatorFactory> communicators_;
    std::shared_ptr<SessionCryptoIf> sessionCrypto_;
    std::shared_ptr<MessageFactoryIf> messageFactory_;
    std::unique_ptr<ChildProcess> simulator_;
    int simulators_ = 0;
    std::uint32_t msid_ = 0;
};

TEST_F(BackendSimAgreement_test, FirstAgreementThenNextWithPrimaryMacTagVerifiedByTheBackend) {
    StartSimulator();
    ASSERT_EQ(RunAgreement(msid_, 0), 0);
    EXPECT_TRUE(Confirmed(msid_));
    ASSERT_TRUE(simulator_->WaitForLog("DH3 verified: master session " + std::to_string(msid_), 5s))
        << simulator_->Log();

    // One full period leads to the same point of the next master session. `msid_` keeps the old id
    // on purpose, as it now names the primary.
    shift_ = TimeStamp::kMasterSessionPeriod;  // the next master session has begun
    ASSERT_EQ(RunAgreement(msid_ + 1, msid_), 0);
    EXPECT_TRUE(Confirmed(msid_ + 1));
    EXPECT_TRUE(
        simulator_->WaitForLog("DH1 MAC tag verified under primary master session " + std::to_string(msid_), 5s))
        << simulator_->Log();
    EXPECT_TRUE(simulator_->WaitForLog("DH3 verified: master session " + std::to_string(msid_ + 1), 5s));
}

TEST_F(BackendSimAgreement_test, WrongMacDeletesTheSecretAndTheRetrySucceeds) {
    StartSimulator({"--wrong-mac", "--misbehave-times", "1"});
    // The simulator misbehaves once. The jump of 5401 s takes this attempt past its DH2 deadline
    // without the real wait, and authentic time stays put, so the retry can use the same master
    // session.
    EXPECT_EQ(RunAgreement(msid_, 0, 5401s), 1);
    EXPECT_FALSE(Confirmed(msid_));
    EXPECT_EQ(RunAgreement(msid_, 0), 0);
    EXPECT_TRUE(Confirmed(msid_));
}

TEST_F(BackendSimAgreement_test, GarbageOnDh2AndDh0TopicsIsRejectedAndLeavesTheTrustStoreAlone) {
    StartSimulator({"--garbage", "--misbehave-times", "1"});
    EXPECT_EQ(RunAgreement(msid_, 0, 5401s), 1);
    EXPECT_FALSE(Confirmed(msid_));
    // Puts a secret in the trust store, so that its survival of the garbage DH0 can be checked
    // below.
    ASSERT_EQ(RunAgreement(msid_, 0), 0);

    auto dh0Wait = OskaBackEndInitiatedDhFactory().Create(idProvider_, communicators_, messageFactory_, 120s, 300s);
    ASSERT_TRUE(dh0Wait->Start(dispatcher_, parent_, 4));
    // The subscription must stand before the garbage is sent, as a broker does not pass an
    // ordinary message on to a client that subscribes later.
    ASSERT_TRUE(RunUntil([&] { return log_.Contains("FsmStateWaitForDH0SubAck: Waiting for DH0"); }));
    zeo_connector::ZeoConnectorSettings settings;
    settings.brokerUrl = broker_.Url();
    std::string error;
    auto intruder = zeo_connector::MqttClient::Create(settings, "intruder", {}, error);
    ASSERT_TRUE(intruder) << error;
    ASSERT_TRUE(intruder->Connect());
    ASSERT_TRUE(WaitUntil([&] { return intruder->Connected(); }, 5s));
    ASSERT_EQ(
        intruder->Publish("XOLA-OskaKeyEst-8124.CTDH0", {'g', 'a', 'r', 'b', 'a', 'g', 'e'}, "", 0, true, "").status,
        zeo_connector::PubSubReqStatus::eSuccess);
    ASSERT_TRUE(RunUntil([&] { return log_.Contains("still waiting for DH0"); }));
    // The refusal leaves the secret and the wait alone.
    EXPECT_NE(parent_->deliveries.back().eventId, 4);
    EXPECT_TRUE(Confirmed(msid_));
    // The garbage did not end the wait, so the test has to stop the machine itself.
    dh0Wait->StopFsm();
}

TEST_F(BackendSimAgreement_test, Dh0ClearsTheTrustStoreAndANewAgreementWithoutPrimaryFollows) {
    StartSimulator();
    ASSERT_EQ(RunAgreement(msid_, 0), 0);
    ASSERT_TRUE(Confirmed(msid_));

    auto dh0Wait = OskaBackEndInitiatedDhFactory().Create(idProvider_, communicators_, messageFactory_, 120s, 300s);
    ASSERT_TRUE(dh0Wait->Start(dispatcher_, parent_, 4));
    ASSERT_TRUE(RunUntil([&] { return log_.Contains("FsmStateWaitForDH0SubAck: Waiting for DH0"); }));
    // The signal makes the simulator send DH0.
    simulator_->Signal(SIGUSR1);
    // The agreement left a report with id 3 at the back, so the list is not empty, and id 4 there
    // can only come from the DH0 wait.
    ASSERT_TRUE(RunUntil([&] { return parent_->deliveries.back().eventId == 4; }));
    EXPECT_EQ(parent_->deliveries.back().eventInfo, 0);
    EXPECT_FALSE(Confirmed(msid_));

    // DH0 removed the secret, so there is no primary to name.
    EXPECT_EQ(RunAgreement(msid_, 0), 0);
    EXPECT_TRUE(Confirmed(msid_));
}

// Agreement ahead: in the last session of the current master session the vehicle asks
// for the next one with the current one as primary. The simulator refuses it (and leaves it
// unanswered, so the DH2 deadline ends the attempt) unless started with --accept-ahead.
TEST_F(BackendSimAgreement_test, AnAgreementAheadIsTakenWithTheSwitchAndRefusedWithout) {
    ToLastSession(std::chrono::hours(30));
    StartSimulator();
    ASSERT_EQ(RunAgreement(msid_, 0), 0);
    ASSERT_TRUE(Confirmed(msid_));

    const auto before = parent_->deliveries.size();
    // Started by hand instead of through RunAgreement, because the simulator's log has to be
    // checked while the attempt is still open.
    auto refused = OskaKeyAgreementFactory().Create(sessionCrypto_, idProvider_, communicators_, messageFactory_);
    ASSERT_TRUE(refused->Start(dispatcher_, parent_, 3, msid_ + 1, msid_));
    const std::string refusal = "DH1 rejected: master session " + std::to_string(msid_ + 1) +
                                " is the next one (the container time lies in " + std::to_string(msid_) +
                                "), and agreement ahead is not accepted";
    // The loop must keep turning here, since the machine sends its DH1 from it; a plain WaitForLog
    // would leave it standing still.
    ASSERT_TRUE(RunUntil([&] { return simulator_->Log().find(refusal) != std::string::npos; })) << simulator_->Log();
    dispatcher_->offset = dispatcher_->offset.load() + 5401s;  // past the DH2 deadline
    ASSERT_TRUE(RunUntil([&] { return parent_->deliveries.size() > before; }));
    EXPECT_EQ(parent_->deliveries.back().eventInfo, 1);
    EXPECT_FALSE(Confirmed(msid_ + 1));
    EXPECT_TRUE(Confirmed(msid_));

    simulator_->Signal(SIGTERM);
    // The old process must be gone before another one works on the same state folder.
    ASSERT_TRUE(simulator_->Wait(10s));
    // The state folder carries over, so the new process still knows the secret agreed for `msid_`
    // and can verify the MAC tag made with it as primary.
    StartSimulator({"--accept-ahead"});
    ASSERT_EQ(RunAgreement(msid_ + 1, msid_), 0);
    EXPECT_TRUE(Confirmed(msid_ + 1));
    EXPECT_TRUE(Confirmed(msid_)) << "the current master session keeps its secret";
    EXPECT_TRUE(simulator_->WaitForLog("DH1 ahead: master session " + std::to_string(msid_ + 1) +
                                           " agreed in the last week of " + std::to_string(msid_),
                                       5s));
    EXPECT_TRUE(
        simulator_->WaitForLog("DH1 MAC tag verified under primary master session " + std::to_string(msid_), 5s));
    EXPECT_TRUE(simulator_->WaitForLog("DH3 verified: master session " + std::to_string(msid_ + 1), 5s))
        << simulator_->Log();
}

}  // namespace
}  // namespace oska::session_handler

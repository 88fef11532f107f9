// The vehicle's key agreement machines with the real session cryptography, message factory
// and trust store, through a real broker, against the backend simulator as a separate process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "BrokerTestLoop.h"
#include "messages/MessageFactoryIf.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/LogCapture.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/TempDir.h"
#include "session_crypto/SessionCryptoIf.h"
#include "session_handler/OskaBackEndInitiatedDhFactory.h"
#include "session_handler/OskaBackEndInitiatedDhIf.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "session_handler/OskaKeyAgreementIf.h"
#include "session_handler/OskaSessionIdProviderIf.h"
#include "session_handler/PubSubCommunicatorFactory.h"
#include "session_handler/ZeoConnectorFactory.h"
#include "zeo_connector/MqttClient.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using namespace std::chrono_literals;

class RealTimeProvider : public OskaSessionIdProviderIf {
public:
    TimeStamp GetCurrentTime() override
    {
        return TimeStamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch()));
    }
};

class BackendSimAgreement_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "vehicle");
        std::filesystem::create_directories(dir / "backend");
        ::setenv("OSKA_STATE_DIR", (dir / "vehicle").c_str(), 1);
        ::setenv("OSKA_ZEPH_DIR", (ProvisionedPki::Default() / "zeph").c_str(), 1);
        ::setenv("OSKA_BROKER_URL", broker.Url().c_str(), 1);
        parent->Attach(dispatcher);
        ticker->Begin(dispatcher);
        sessionCrypto = SessionCryptoIf::Create("OSKA");
        messageFactory = MessageFactoryIf::Create(sessionCrypto);
        msid = idProvider->GetCurrentTime().GetMasterSessionId();
    }

    void StartSimulator(std::vector<std::string> extra = {})
    {
        ChildProcess::Options options;
        options.program = OSKA_BACKEND_SIM_PATH;
        options.args = {"--credentials", (ProvisionedPki::Default() / "backend").string(), "--state", (dir / "backend").string()};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.env = {{"OSKA_BROKER_URL", broker.Url()}, {"OSKA_STATE_DIR", ""}, {"OSKA_ZEPH_DIR", ""}};
        options.logFile = dir / ("backend-sim-" + std::to_string(simulators++) + ".log");
        simulator = std::make_unique<ChildProcess>(options);
        ASSERT_TRUE(simulator->WaitForLog("ready for vehicle", 10s)) << simulator->Log();
    }

    int RunAgreement(std::uint32_t masterSessionId, std::uint32_t primary, std::chrono::nanoseconds jumpAfterDh1 = {})
    {
        const auto before = parent->deliveries.size();
        auto agreement = OskaKeyAgreementFactory(std::make_shared<ZeoConnectorFactory>()).Create(sessionCrypto, idProvider,
            std::make_shared<PubSubCommunicatorFactory>(), messageFactory);
        EXPECT_TRUE(agreement->Start(dispatcher, parent, 3, masterSessionId, primary));
        if (jumpAfterDh1.count() != 0) {
            EXPECT_TRUE(RunUntil([&] { return log.Contains("DH2 message handling failed"); }));
            dispatcher->offset = dispatcher->offset.load() + jumpAfterDh1;
        }
        EXPECT_TRUE(RunUntil([&] { return parent->deliveries.size() > before; }));
        return parent->deliveries.size() > before ? parent->deliveries.back().eventInfo : -1;
    }

    bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (!dispatcher->DispatchStep()) return false;
        }
        return true;
    }

    bool Confirmed(std::uint32_t masterSessionId)
    {
        return sessionCrypto->SharedSecretExists(masterSessionId) == OskaReturnCodes::eOk;
    }

    TempDir dir;
    LogCapture log;
    MosquittoBroker broker{MosquittoBroker::Options{dir.Path(), "", ""}};
    std::shared_ptr<JumpClockDispatcher> dispatcher = std::make_shared<JumpClockDispatcher>();
    std::shared_ptr<Ticker> ticker = std::make_shared<Ticker>();
    std::shared_ptr<RecordingParent> parent = std::make_shared<RecordingParent>();
    std::shared_ptr<RealTimeProvider> idProvider = std::make_shared<RealTimeProvider>();
    std::shared_ptr<SessionCryptoIf> sessionCrypto;
    std::shared_ptr<MessageFactoryIf> messageFactory;
    std::unique_ptr<ChildProcess> simulator;
    int simulators = 0;
    std::uint32_t msid = 0;
};

TEST_F(BackendSimAgreement_test, FirstAgreementThenNextWithPrimaryMacTagVerifiedByTheBackend)
{
    StartSimulator();
    ASSERT_EQ(RunAgreement(msid, 0), 0);
    EXPECT_TRUE(Confirmed(msid));
    ASSERT_TRUE(simulator->WaitForLog("DH3 verified: master session " + std::to_string(msid), 5s)) << simulator->Log();

    ASSERT_EQ(RunAgreement(msid + 1, msid), 0);
    EXPECT_TRUE(Confirmed(msid + 1));
    EXPECT_TRUE(simulator->WaitForLog("DH1 MAC tag verified under primary master session " + std::to_string(msid), 5s))
        << simulator->Log();
    EXPECT_TRUE(simulator->WaitForLog("DH3 verified: master session " + std::to_string(msid + 1), 5s));
}

TEST_F(BackendSimAgreement_test, WrongMacDeletesTheSecretAndTheRetrySucceeds)
{
    StartSimulator({"--wrong-mac", "--misbehave-times", "1"});
    EXPECT_EQ(RunAgreement(msid, 0, 5401s), 1);
    EXPECT_FALSE(Confirmed(msid));
    EXPECT_EQ(RunAgreement(msid, 0), 0);
    EXPECT_TRUE(Confirmed(msid));
}

TEST_F(BackendSimAgreement_test, GarbageOnDh2AndDh0TopicsIsRejectedAndLeavesTheTrustStoreAlone)
{
    StartSimulator({"--garbage", "--misbehave-times", "1"});
    EXPECT_EQ(RunAgreement(msid, 0, 5401s), 1);
    EXPECT_FALSE(Confirmed(msid));
    ASSERT_EQ(RunAgreement(msid, 0), 0);

    auto dh0Wait = OskaBackEndInitiatedDhFactory(std::make_shared<ZeoConnectorFactory>()).Create(idProvider, std::make_shared<PubSubCommunicatorFactory>(),
        messageFactory, 120s, 300s);
    ASSERT_TRUE(dh0Wait->Start(dispatcher, parent, 4));
    ASSERT_TRUE(RunUntil([&] { return log.Contains("FsmStateWaitForDH0SubAck: Waiting for DH0"); }));
    zeo_connector::ZeoConnectorSettings settings;
    settings.brokerUrl = broker.Url();
    std::string error;
    auto intruder = zeo_connector::MqttClient::Create(settings, "intruder", {}, error);
    ASSERT_TRUE(intruder) << error;
    ASSERT_TRUE(intruder->Connect());
    ASSERT_TRUE(WaitUntil([&] { return intruder->Connected(); }, 5s));
    ASSERT_EQ(intruder->Publish("XOLA-OskaKeyEst-8124.CTDH0", {'g', 'a', 'r', 'b', 'a', 'g', 'e'}, "", 0, true, "").status,
        zeo_connector::PubSubReqStatus::eSuccess);
    ASSERT_TRUE(RunUntil([&] { return log.Contains("still waiting for DH0"); }));
    // The refusal leaves the secret and the wait alone.
    EXPECT_NE(parent->deliveries.back().eventId, 4);
    EXPECT_TRUE(Confirmed(msid));
    dh0Wait->StopFsm();
}

TEST_F(BackendSimAgreement_test, Dh0ClearsTheTrustStoreAndANewAgreementWithoutPrimaryFollows)
{
    StartSimulator();
    ASSERT_EQ(RunAgreement(msid, 0), 0);
    ASSERT_TRUE(Confirmed(msid));

    auto dh0Wait = OskaBackEndInitiatedDhFactory(std::make_shared<ZeoConnectorFactory>()).Create(idProvider, std::make_shared<PubSubCommunicatorFactory>(),
        messageFactory, 120s, 300s);
    ASSERT_TRUE(dh0Wait->Start(dispatcher, parent, 4));
    ASSERT_TRUE(RunUntil([&] { return log.Contains("FsmStateWaitForDH0SubAck: Waiting for DH0"); }));
    simulator->Signal(SIGUSR1);
    ASSERT_TRUE(RunUntil([&] { return parent->deliveries.back().eventId == 4; }));
    EXPECT_EQ(parent->deliveries.back().eventInfo, 0);
    EXPECT_FALSE(Confirmed(msid));

    EXPECT_EQ(RunAgreement(msid, 0), 0);
    EXPECT_TRUE(Confirmed(msid));
}

}  // namespace
}  // namespace oska::session_handler

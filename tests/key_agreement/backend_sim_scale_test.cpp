// The backend simulator scaled out on a real broker: instances that split the DH1s through a
// shared subscription, a kept session that holds the DH1s published while every instance is
// away, and a connection that comes back after the broker restarted. The DH1s are real ones,
// built and signed by the vehicle's message factory; each names its own master session, so
// the DH2 that answers it can be told apart in the simulators' logs.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "BackendSimProcess.h"
#include "messages/MessageFactory.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/TempDir.h"
#include "session_crypto/SessionCrypto.h"
#include "zeo_connector/MqttClient.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using namespace std::chrono_literals;

constexpr const char* kDh1Topic = "XOLA-OskaKeyEst-8124.CODH1";
constexpr const char* kDh2Topic = "XOLA-OskaKeyEst-8124.CTDH2";
constexpr const char* kDh3Topic = "XOLA-OskaKeyEst-8124.CODH3";
constexpr const char* kDh1Type = "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1";
constexpr const char* kDh3Type = "XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1";
constexpr unsigned kFirstMasterSession = 5000;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TimeStamp Now() { return TimeStamp(std::chrono::system_clock::now()); }

// The line that reports the DH2 answering the DH1 of master session `msid`.
std::string AnswerLine(unsigned msid) { return "DH2 published for master session " + std::to_string(msid) + ";"; }

// Plays many vehicles on one connection: publishes DH1s and counts the DH2s on the broker.
class Vehicles {
public:
    Vehicles(const std::filesystem::path& dir, const std::string& brokerUrl) {
        std::filesystem::create_directories(dir);
        const dornek::sec::crypto::CryptoSettings crypto{dir, {}, {}, ProvisionedPki::Default() / "zeph"};
        factory_ = std::make_unique<MessageFactory>(std::make_shared<SessionCrypto>("OSKA", crypto), crypto);
        zeo_connector::ZeoConnectorSettings settings;
        settings.brokerUrl = brokerUrl;
        zeo_connector::MqttClient::Handlers handlers;
        handlers.message = [this](const std::string&, const std::vector<unsigned char>& payload, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            dh2s_.push_back(payload);
        };
        handlers.subscribeDone = [this](std::uint16_t, const std::string&, zeo_connector::SubscriptionStatus status,
                                        bool answered) { subscribed_ = answered && status == 0; };
        handlers.publishDone = [this](std::uint16_t, const std::string&, bool acknowledged) {
            if (acknowledged) ++acknowledged_;
        };
        std::string error;
        client_ = zeo_connector::MqttClient::Create(settings, "vehicles", std::move(handlers), error);
        EXPECT_TRUE(client_) << error;
        EXPECT_TRUE(client_->Connect());
        EXPECT_TRUE(WaitUntil([&] { return client_->Connected(); }, 10s));
        EXPECT_EQ(client_->Subscribe(kDh2Topic, true, "dh2").status, zeo_connector::PubSubReqStatus::eSuccess);
        EXPECT_TRUE(WaitUntil([&] { return subscribed_.load(); }, 10s));
    }

    // Publishes one DH1 for each of `count` master sessions from `first` on (QoS 1) and waits
    // for the broker's acknowledgements: from then on the broker holds them.
    void PublishDh1s(unsigned first, unsigned count) {
        const int before = acknowledged_;
        for (unsigned msid = first; msid < first + count; ++msid) {
            auto dh1 = factory_->CreateDH1Message(msid, 0, Now(), "127.0.0.1");
            ASSERT_FALSE(dh1.empty());
            ASSERT_EQ(client_->Publish(kDh1Topic, dh1, kDh1Type, 0, true, "dh1").status,
                      zeo_connector::PubSubReqStatus::eSuccess);
        }
        ASSERT_TRUE(WaitUntil([&] { return acknowledged_ == before + static_cast<int>(count); }, 10s));
    }

    bool WaitForDh2s(int count) {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return static_cast<int>(dh2s_.size()) >= count;
            },
            20s);
    }

    int Dh2s() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(dh2s_.size());
    }

    // One whole agreement as the vehicle runs it: DH1, the backend's DH2 checked and its
    // secret confirmed, DH3. True when the vehicle confirmed the secret and DH3 left.
    bool Agree(unsigned msid, unsigned primary) {
        const int before = Dh2s();
        const auto dh1 = factory_->CreateDH1Message(msid, primary, Now(), "127.0.0.1");
        if (dh1.empty() || client_->Publish(kDh1Topic, dh1, kDh1Type, 0, true, "dh1").status !=
                               zeo_connector::PubSubReqStatus::eSuccess)
            return false;
        if (!WaitForDh2s(before + 1)) return false;
        std::vector<unsigned char> dh2;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dh2 = dh2s_.back();
        }
        if (factory_->HandleDH2Message(msid, dh2, "127.0.0.1", Now()) != OskaReturnCodes::eOk) return false;
        const auto dh3 = factory_->CreateDH3Message(msid, "127.0.0.1");
        return !dh3.empty() && client_->Publish(kDh3Topic, dh3, kDh3Type, 0, true, "dh3").status ==
                                   zeo_connector::PubSubReqStatus::eSuccess;
    }

private:
    std::unique_ptr<MessageFactoryIf> factory_;
    std::unique_ptr<zeo_connector::MqttClient> client_;
    std::atomic<bool> subscribed_{false};
    std::atomic<int> acknowledged_{0};
    std::mutex mutex_;
    std::vector<std::vector<unsigned char>> dh2s_;
};

class BackendSimScale_test : public ::testing::Test {
protected:
    // One instance; all of them share one state folder, as instances of one backend share
    // its database: a DH3 or a primary may reach another instance than the DH1 did.
    std::unique_ptr<ChildProcess> StartInstance(const std::vector<std::string>& extra, bool waitForReady = true) {
        return StartBackendSim(dir_ / "backend", broker_.Url(), extra,
                               dir_ / ("backend-sim-" + std::to_string(started_++) + ".log"), waitForReady);
    }

    static void StopInstance(ChildProcess& instance) {
        instance.Signal(SIGTERM);
        EXPECT_EQ(instance.WaitExitCode(10s), 0) << instance.Log();
    }

    static bool WaitForAnswers(const std::vector<ChildProcess*>& instances, unsigned first, unsigned count) {
        return WaitUntil(
            [&] {
                std::string logs;
                for (auto* instance : instances) logs += instance->Log();
                for (unsigned msid = first; msid < first + count; ++msid)
                    if (logs.find(AnswerLine(msid)) == std::string::npos) return false;
                return true;
            },
            20s);
    }

    TempDir dir_;
    MosquittoBroker broker_{MosquittoBroker::Options{dir_.Path(), "", ""}};
    int started_ = 0;
};

TEST_F(BackendSimScale_test, TwoInstancesOnOneShareGroupSplitTheDh1sAndAnswerEachOnce) {
    auto first = StartInstance({"--share-group", "backend", "--client-id", "backend-a"});
    auto second = StartInstance({"--share-group", "backend", "--client-id", "backend-b"});
    Vehicles vehicles(dir_ / "vehicles", broker_.Url());
    constexpr unsigned kDh1s = 10;

    vehicles.PublishDh1s(kFirstMasterSession, kDh1s);

    ASSERT_TRUE(WaitForAnswers({first.get(), second.get()}, kFirstMasterSession, kDh1s))
        << first->Log() << second->Log();
    ASSERT_TRUE(vehicles.WaitForDh2s(kDh1s));
    const std::string firstLog = first->Log();
    const std::string secondLog = second->Log();
    for (unsigned msid = kFirstMasterSession; msid < kFirstMasterSession + kDh1s; ++msid) {
        EXPECT_EQ(Count(firstLog, AnswerLine(msid)) + Count(secondLog, AnswerLine(msid)), 1U) << msid;
    }
    EXPECT_GT(Count(firstLog, "DH2 published for master session"), 0U) << firstLog;
    EXPECT_GT(Count(secondLog, "DH2 published for master session"), 0U) << secondLog;
    EXPECT_EQ(vehicles.Dh2s(), static_cast<int>(kDh1s));
}

// The instances share one store: the DH3 and the primary tag of the next DH1 are verified by
// whichever instance gets them. A DH1 that is not part of an agreement between the two puts
// the group's DH1 rotation out of step with its DH3 rotation (mosquitto deals each shared
// subscription round robin), so one DH3 reaches the other instance than its DH1.
TEST_F(BackendSimScale_test, AgreementsCompleteWhicheverInstancesGetTheirMessages) {
    auto first = StartInstance({"--share-group", "backend", "--client-id", "backend-a"});
    auto second = StartInstance({"--share-group", "backend", "--client-id", "backend-b"});
    Vehicles vehicles(dir_ / "vehicles", broker_.Url());
    const auto verified = [](unsigned msid) { return "DH3 verified: master session " + std::to_string(msid) + " "; };
    const auto waitVerified = [&](unsigned msid) {
        return WaitUntil([&] { return (first->Log() + second->Log()).find(verified(msid)) != std::string::npos; }, 60s);
    };
    // Which member gets a message is the broker's choice: agreements chained on their
    // primaries go on until one's DH1 and DH3 went to different instances (a few suffice).
    const auto crossedIn = [&](unsigned msid) {
        const std::string firstLog = first->Log();
        return (firstLog.find(AnswerLine(msid)) != std::string::npos) !=
               (firstLog.find(verified(msid)) != std::string::npos);
    };
    ASSERT_TRUE(vehicles.Agree(kFirstMasterSession, 0));
    ASSERT_TRUE(waitVerified(kFirstMasterSession)) << first->Log() << second->Log();
    vehicles.PublishDh1s(kFirstMasterSession + 100, 1);
    ASSERT_TRUE(vehicles.WaitForDh2s(2));
    bool crossed = crossedIn(kFirstMasterSession);
    constexpr unsigned kMostAgreements = 8;
    // At least one agreement vouched for by the one before, wherever that one was agreed.
    for (unsigned msid = kFirstMasterSession + 1;
         msid == kFirstMasterSession + 1 || (!crossed && msid < kFirstMasterSession + kMostAgreements); ++msid) {
        ASSERT_TRUE(vehicles.Agree(msid, msid - 1)) << first->Log() << second->Log();
        ASSERT_TRUE(waitVerified(msid)) << first->Log() << second->Log();
        crossed = crossed || crossedIn(msid);
    }
    const std::string logs = first->Log() + second->Log();
    EXPECT_NE(logs.find("DH1 MAC tag verified under primary master session " + std::to_string(kFirstMasterSession)),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("rejected"), std::string::npos) << logs;
    EXPECT_TRUE(crossed) << logs;
}

TEST_F(BackendSimScale_test, Dh1sPublishedWhileEveryInstanceIsAwayAreAnsweredWhenItReturns) {
    auto instance = StartInstance({"--share-group", "backend", "--client-id", "backend-a"});
    StopInstance(*instance);
    Vehicles vehicles(dir_ / "vehicles", broker_.Url());
    constexpr unsigned kDh1s = 3;

    vehicles.PublishDh1s(kFirstMasterSession, kDh1s);
    auto returned = StartInstance({"--share-group", "backend", "--client-id", "backend-a"}, false);

    ASSERT_TRUE(WaitForAnswers({returned.get()}, kFirstMasterSession, kDh1s)) << returned->Log();
    EXPECT_TRUE(vehicles.WaitForDh2s(kDh1s));
    EXPECT_NE(returned->Log().find("connected to the broker, session resumed"), std::string::npos) << returned->Log();
}

TEST_F(BackendSimScale_test, ConnectsAgainAfterABrokerRestartAndAnswersTheNextDh1) {
    const std::vector<std::vector<std::string>> setups = {
        {},  // plain subscriptions, clean start: the restarted broker knows nothing of it
        {"--share-group", "backend", "--client-id", "backend-a"},
    };
    unsigned msid = kFirstMasterSession;
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.empty() ? "plain" : "shared");
        auto instance = StartInstance(setup);
        broker_.Stop();
        // While the broker is away a DH0 cannot leave, and the log says so.
        instance->Signal(SIGUSR1);
        ASSERT_TRUE(instance->WaitForLog("DH0 (valid) not sent", 10s)) << instance->Log();
        EXPECT_EQ(instance->Log().find("DH0 published"), std::string::npos) << instance->Log();
        // A refused attempt leads to another wait, within a window twice as wide.
        ASSERT_TRUE(WaitUntil([&] { return Count(instance->Log(), "connecting again in") >= 2; }, 20s))
            << instance->Log();

        broker_.Start();
        ASSERT_TRUE(WaitUntil([&] { return Count(instance->Log(), "ready for vehicle") == 2; }, 60s))
            << instance->Log();
        Vehicles vehicles(dir_ / ("vehicles-" + std::to_string(msid)), broker_.Url());
        vehicles.PublishDh1s(msid, 1);
        EXPECT_TRUE(WaitForAnswers({instance.get()}, msid, 1)) << instance->Log();
        EXPECT_TRUE(vehicles.WaitForDh2s(1));
        StopInstance(*instance);
        ++msid;
    }
}

}  // namespace
}  // namespace oska::session_handler

// Agreement ahead on the simulated clock: the real session handler, expiry timer, key
// agreement and DH0 wait, over a network and backend simulated in this file, through the
// last session of a master session and its boundary. After every delivered event the test
// checks that a confirmed secret exists for the master session that is current then.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SessionHandlerFakes.h"
#include "oska_ports/OskaEvents.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/FakeRandomSource.h"
#include "oska_test/LogCapture.h"
#include "oska_test/SimulatedDispatcher.h"
#include "session_handler/OskaBackEndInitiatedDh.h"
#include "session_handler/OskaBackEndInitiatedDhFactory.h"
#include "session_handler/OskaKeyAgreement.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "session_handler/OskaSessionExpiryTimerFactory.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Reports = PubSubCommunicatorEvents::ReportInfo;

constexpr std::uint32_t kMasterSession = 119;  // 1712793600 s to 1727308800 s
constexpr std::int64_t kBoundary = 1727308800;
constexpr std::int64_t kLastSession = kBoundary - 604800;
// Three sessions before the last one: the drawn instant is farther than one timer reaches.
constexpr std::int64_t kStart = kLastSession - std::int64_t{3} * 604800 + 1234;

struct Dh1 {
    std::uint32_t masterSessionId;
    std::uint32_t primary;
    std::int64_t time;  // container time, Unix seconds
};

// The backend's judgement of a DH1 by its container time, as docs/protocol.md gives it.
bool Accepts(const Dh1& dh1, bool acceptAhead) {
    const TimeStamp time{nanoseconds(seconds(dh1.time))};
    const std::uint32_t current = time.GetMasterSessionId();
    if (dh1.masterSessionId == current) return true;
    return acceptAhead && dh1.masterSessionId == current + 1 && time.GetSessionId() == current * 24;
}

// Secure storage that removes, as the real one does, the secrets older than the previous
// master session.
class SimCrypto : public oska_test::FakeSessionCrypto {
public:
    void RemoveObsoleteKeys(unsigned int currentMsid) override {
        FakeSessionCrypto::RemoveObsoleteKeys(currentMsid);
        std::erase_if(confirmed, [&](const auto& secret) { return secret.first + 2 <= currentMsid; });
    }
};

// The message factory's outcome on the fake trust store: a DH2 confirms the secret of its
// master session, an accepted DH0 wipes the store.
class SimMessages : public oska_test::FakeMessageFactory {
public:
    explicit SimMessages(std::shared_ptr<oska_test::FakeSessionCrypto> crypto) : crypto_(std::move(crypto)) {}
    std::vector<unsigned char> CreateDH1Message(unsigned int masterSessionId, unsigned int primary, TimeStamp timestamp,
                                                const std::string& host) override {
        dh1s.push_back({masterSessionId, primary, timestamp.ToUnixTime()});
        return FakeMessageFactory::CreateDH1Message(masterSessionId, primary, timestamp, host);
    }
    OskaReturnCodes HandleDH2Message(unsigned int masterSessionId, std::vector<unsigned char> message,
                                     const std::string& host, TimeStamp time) override {
        static_cast<void>(FakeMessageFactory::HandleDH2Message(masterSessionId, std::move(message), host, time));
        crypto_->confirmed[masterSessionId] = true;
        return OskaReturnCodes::eOk;
    }
    OskaReturnCodes HandleDH0Message(std::vector<unsigned char> message, TimeStamp time, nanoseconds jitterIn,
                                     nanoseconds freshnessIn) override {
        static_cast<void>(FakeMessageFactory::HandleDH0Message(std::move(message), time, jitterIn, freshnessIn));
        crypto_->confirmed.clear();
        return OskaReturnCodes::eOk;
    }
    std::vector<Dh1> dh1s;

private:
    std::shared_ptr<oska_test::FakeSessionCrypto> crypto_;
};

// A broker and backend that answer at once: the connection is ready, subscriptions granted,
// the URL known, DH3 acknowledged; a DH1 gets its DH2 when the backend accepts it.
class SimCommunicator : public OskaPubSubCommunicatorIf {
public:
    SimCommunicator(SimMessages& messages, const bool& acceptAhead)
        : OskaPubSubCommunicatorIf("SimCommunicator"), messages_(messages), acceptAhead_(acceptAhead) {
        SetFsmState(&SimCommunicator::Running, "Running");
    }
    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
               int reportId) override {
        SetupFsm(dispatcher, std::move(parent), reportId);
        Report(Reports::eReady);
        return true;
    }
    bool Publish(const std::string& oid, const std::string&, std::vector<unsigned char>) override {
        if (oid == OskaKeyAgreement::kDh1Topic) {
            if (Accepts(messages_.dh1s.back(), acceptAhead_)) {
                Report(Reports::eMessageReceived, oska_test::Message(OskaKeyAgreement::kDh2Topic, {0xd2}));
            }
        } else {
            Report(Reports::ePubAck);
        }
        return true;
    }
    bool Subscribe(const std::string& oid) override {
        subscribed = oid;
        Report(Reports::eSubAck);
        return true;
    }
    bool GetBrokerUrl() override {
        Report(Reports::eUrlReceived, oska_test::Url("mqtts://backend.example:8883"));
        return true;
    }
    void OnTerminate() override { stopped = true; }
    void Report(int info, std::unique_ptr<fsm::FsmEventData> data = nullptr) {
        RaiseEvent(target_, targetEventId_, info, std::move(data));
    }

    std::string subscribed;
    bool stopped = false;

private:
    void Running(int, int) {}
    SimMessages& messages_;
    const bool& acceptAhead_;
};

class SimCommunicatorFactory : public PubSubCommunicatorFactoryIf {
public:
    SimCommunicatorFactory(SimMessages& messages, const bool& acceptAhead,
                           std::vector<std::shared_ptr<SimCommunicator>>& all)
        : messages_(messages), acceptAhead_(acceptAhead), all_(all) {}
    std::shared_ptr<OskaPubSubCommunicatorIf> Create() const override {
        auto communicator = std::make_shared<SimCommunicator>(messages_, acceptAhead_);
        all_.push_back(communicator);
        return communicator;
    }

private:
    SimMessages& messages_;
    const bool& acceptAhead_;
    std::vector<std::shared_ptr<SimCommunicator>>& all_;
    mutable std::vector<std::shared_ptr<SimCommunicator>> kept_;
};

class AgreementAhead_test : public ::testing::Test {
protected:
    ~AgreementAhead_test() override {
        if (handler_) handler_->StopFsm();
    }

    // Authentic time from `start` on, in whole seconds or, as the service's provider carries
    // the last delivery forward on its clock, with their fractions.
    void Start(bool agreeAhead, std::int64_t start = kStart, bool fractions = false) {
        idProvider_->source = [this, start, fractions] {
            const nanoseconds elapsed = dispatcher_->Elapsed() + (fractions ? 250ms : 0ms);
            return TimeStamp(seconds(start) + (fractions ? elapsed : std::chrono::floor<seconds>(elapsed)));
        };
        crypto_->confirmed[kMasterSession] = true;
        OskaSessionHandlerFsm::Timing timing;
        timing.agreeAhead = agreeAhead;
        OskaSessionHandlerFsm::ComponentMakers makers{
            [this](const std::shared_ptr<SessionCryptoIf>&) { return std::shared_ptr<MessageFactoryIf>(messages_); },
            [this] { return std::make_shared<SimCommunicatorFactory>(*messages_, backendAcceptsAhead_, all_); },
            nullptr, random_};
        handler_ = std::make_shared<OskaSessionHandlerFsm>(lifecycle_, crypto_, idProvider_, agreements_, dh0Waits_,
                                                           timers_, 120s, 300s, std::move(makers), timing);
        handler_->Start(dispatcher_);
    }

    std::int64_t Now() const { return idProvider_->source().ToUnixTime(); }

    // Runs until the authentic time `until`, checking after every delivery that the current
    // master session has its confirmed secret; false at the first instant without one.
    bool RunCheckingSecretsUntil(std::int64_t until) {
        while (Now() < until) {
            if (!dispatcher_->StepOnce()) return false;
            const std::uint32_t current = idProvider_->source().GetMasterSessionId();
            if (crypto_->confirmed.count(current) == 0) {
                ADD_FAILURE() << "no confirmed secret for the current master session " << current << " at " << Now();
                return false;
            }
        }
        return true;
    }

    std::vector<Dh1> Dh1sBetween(std::int64_t from, std::int64_t to) const {
        std::vector<Dh1> found;
        for (const auto& dh1 : messages_->dh1s) {
            if (dh1.time >= from && dh1.time < to) found.push_back(dh1);
        }
        return found;
    }

    // The DH0 wait that stands now, if any.
    SimCommunicator* StandingDh0Wait() const {
        for (const auto& communicator : all_) {
            if (communicator->subscribed == OskaBackEndInitiatedDh::kDh0Topic && !communicator->stopped) {
                return communicator.get();
            }
        }
        return nullptr;
    }

    std::size_t Dh0Waits() const {
        std::size_t count = 0;
        for (const auto& communicator : all_)
            count += communicator->subscribed == OskaBackEndInitiatedDh::kDh0Topic ? 1 : 0;
        return count;
    }

    // The instant the first draw of the random source gives within the last session.
    static std::int64_t DrawnInstant() {
        oska_test::FakeRandomSource same;
        const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(TimeStamp::kSessionPeriod) - 1s;
        return kLastSession + std::chrono::floor<seconds>(UniformDelay(same, window)).count();
    }

    oska_test::LogCapture log_;
    std::shared_ptr<oska_test::SimulatedDispatcher> dispatcher_ =
        std::make_shared<oska_test::SimulatedDispatcher>(true);
    std::shared_ptr<oska_test::FakeIdProvider> idProvider_ = std::make_shared<oska_test::FakeIdProvider>();
    std::shared_ptr<oska_test::FakeSessionCrypto> crypto_ = std::make_shared<SimCrypto>();
    std::shared_ptr<SimMessages> messages_ = std::make_shared<SimMessages>(crypto_);
    std::shared_ptr<oska_test::FakeRandomSource> random_ = std::make_shared<oska_test::FakeRandomSource>();
    bool backendAcceptsAhead_ = true;
    std::vector<std::shared_ptr<SimCommunicator>> all_;
    oska_test::FakeLifecycleAdapterFactory lifecycle_;
    OskaKeyAgreementFactory agreements_;
    OskaBackEndInitiatedDhFactory dh0Waits_;
    OskaSessionExpiryTimerFactory timers_{[this] { return dispatcher_->Elapsed(); }};
    std::shared_ptr<OskaSessionHandlerFsm> handler_;
};

TEST_F(AgreementAhead_test, AgreesForTheNextMasterSessionAtTheDrawnInstantAndPassesTheBoundaryWithoutDh1) {
    Start(true);
    ASSERT_TRUE(RunCheckingSecretsUntil(kBoundary + std::int64_t{2} * 3600));

    const auto ahead = Dh1sBetween(0, kBoundary);
    ASSERT_EQ(ahead.size(), 1U);
    EXPECT_EQ(ahead[0].masterSessionId, kMasterSession + 1);
    EXPECT_EQ(ahead[0].primary, kMasterSession);
    EXPECT_EQ(ahead[0].time, DrawnInstant());
    EXPECT_GE(ahead[0].time, kLastSession);
    EXPECT_TRUE(Dh1sBetween(kBoundary, kBoundary + std::int64_t{2} * 3600).empty()) << "no DH1 at the boundary";
    EXPECT_TRUE(crypto_->confirmed.count(kMasterSession + 1));
    EXPECT_TRUE(crypto_->confirmed.count(kMasterSession)) << "the previous master session's secret stays";
    EXPECT_NE(StandingDh0Wait(), nullptr) << "after the boundary the vehicle waits for DH0 again";
    EXPECT_TRUE(log_.Contains("SMS for the current session is already available, MSID: 120"));
}

TEST_F(AgreementAhead_test, ABackendThatRefusesTheAheadDh1LeavesTheBoundaryAgreementAsBefore) {
    backendAcceptsAhead_ = false;
    Start(true);
    ASSERT_TRUE(dispatcher_->RunFor(seconds(kBoundary - kStart - 1)));
    const auto ahead = Dh1sBetween(0, kBoundary);
    ASSERT_GE(ahead.size(), 2U) << "a refused agreement ahead is tried again within the last session";
    for (const auto& dh1 : ahead) {
        EXPECT_EQ(dh1.masterSessionId, kMasterSession + 1);
        EXPECT_EQ(dh1.primary, kMasterSession);
        EXPECT_GE(dh1.time, DrawnInstant());
    }
    // Between the attempts the DH0 wait stands again (one at the start, one after each failure).
    EXPECT_GE(Dh0Waits(), ahead.size());
    EXPECT_FALSE(crypto_->confirmed.count(kMasterSession + 1));
    EXPECT_TRUE(crypto_->confirmed.count(kMasterSession));

    // The boundary agreement, after the spread or after the last attempt's DH2 deadline.
    ASSERT_TRUE(dispatcher_->RunFor(4h));
    const auto atBoundary = Dh1sBetween(kBoundary, kBoundary + std::int64_t{4} * 3600);
    ASSERT_EQ(atBoundary.size(), 1U);
    EXPECT_EQ(atBoundary[0].masterSessionId, kMasterSession + 1);
    EXPECT_EQ(atBoundary[0].primary, kMasterSession);
    EXPECT_GE(atBoundary[0].time, kBoundary + 10);
    EXPECT_TRUE(crypto_->confirmed.count(kMasterSession + 1));
    EXPECT_NE(StandingDh0Wait(), nullptr);
}

TEST_F(AgreementAhead_test, ADh0AfterTheAheadAgreementWipesBothSecretsAndTheNormalPathFollows) {
    Start(true);
    ASSERT_TRUE(RunCheckingSecretsUntil(DrawnInstant() + 60));
    ASSERT_TRUE(crypto_->confirmed.count(kMasterSession + 1));
    auto* wait = StandingDh0Wait();
    ASSERT_NE(wait, nullptr);

    wait->Report(Reports::eMessageReceived, oska_test::Message(OskaBackEndInitiatedDh::kDh0Topic, {0xd0}));
    ASSERT_TRUE(dispatcher_->RunFor(1min));
    // A new agreement for the current master session without primary, then one ahead again
    // (its instant has passed), both accepted.
    const auto after = Dh1sBetween(DrawnInstant() + 60, kBoundary);
    ASSERT_EQ(after.size(), 2U);
    EXPECT_EQ(after[0].masterSessionId, kMasterSession);
    EXPECT_EQ(after[0].primary, 0U);
    EXPECT_EQ(after[1].masterSessionId, kMasterSession + 1);
    EXPECT_EQ(after[1].primary, kMasterSession);
    EXPECT_TRUE(crypto_->confirmed.count(kMasterSession));
    EXPECT_TRUE(crypto_->confirmed.count(kMasterSession + 1));

    ASSERT_TRUE(RunCheckingSecretsUntil(kBoundary + std::int64_t{2} * 3600));
    EXPECT_TRUE(Dh1sBetween(kBoundary, kBoundary + std::int64_t{2} * 3600).empty());
}

// Started within the last session, on a time with fractions of a second: the instant is drawn
// from the rest of the session, and its timer meets it without spinning.
TEST_F(AgreementAhead_test, StartedWithinTheLastSessionItDrawsFromTheRestOfIt) {
    constexpr std::int64_t kStartInLastSession = kLastSession + 86400;
    Start(true, kStartInLastSession, true);
    ASSERT_TRUE(RunCheckingSecretsUntil(kBoundary + std::int64_t{2} * 3600));
    const auto ahead = Dh1sBetween(0, kBoundary);
    ASSERT_EQ(ahead.size(), 1U);
    oska_test::FakeRandomSource same;
    const auto rest =
        std::chrono::duration_cast<std::chrono::milliseconds>(seconds(kBoundary - kStartInLastSession - 1));
    EXPECT_EQ(ahead[0].time,
              kStartInLastSession + 1 + std::chrono::floor<seconds>(UniformDelay(same, rest - 1s)).count());
    EXPECT_TRUE(Dh1sBetween(kBoundary, kBoundary + std::int64_t{2} * 3600).empty());
}

TEST_F(AgreementAhead_test, OffTheBoundaryAgreesAsBeforeAndNothingIsDrawnAhead) {
    Start(false);
    ASSERT_TRUE(dispatcher_->RunFor(seconds(kBoundary - kStart - 1)));
    EXPECT_TRUE(messages_->dh1s.empty());
    EXPECT_EQ(random_->draws, 0);
    EXPECT_FALSE(log_.Contains("agreement ahead"));

    ASSERT_TRUE(dispatcher_->RunFor(2h));
    ASSERT_EQ(messages_->dh1s.size(), 1U);
    const auto& dh1 = messages_->dh1s[0];
    EXPECT_EQ(dh1.masterSessionId, kMasterSession + 1);
    EXPECT_EQ(dh1.primary, kMasterSession);
    // 10 s plus half of the hour's spread: the one draw is the boundary's.
    EXPECT_EQ(dh1.time, kBoundary + 10 + 1800);
    EXPECT_EQ(random_->draws, 1);
}

}  // namespace
}  // namespace oska::session_handler

// Years of vehicle life in seconds: the session handler with the real expiry timer and the
// real session id provider, on simulated clocks that drift, a vehicle that sleeps for days,
// a time service and a backend that go away, agreements that fail or end after a boundary,
// and service restarts. The invariants are checked after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "SessionHandlerFakes.h"
#include "hvl_logging/HVLLogging.h"
#include "oska_ports/OskaEvents.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/SimulatedDispatcher.h"
#include "service/OskaSessionIdProvider.h"
#include "session_handler/OskaSessionExpiryTimerFactory.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Events = SessionHandlerEvents;

constexpr nanoseconds kDay = 24h;
constexpr std::int64_t kSimulatedYears = 3;
constexpr std::int64_t kMaxDriftPpm = 100;
constexpr std::uint64_t kSeed = 20261216;
// Continuous availability (awake, time service and backend reachable) after which a
// confirmed secret for the current master session must exist: room for a 90-minute
// agreement ending after a boundary, the one that follows it, and failed attempts.
constexpr nanoseconds kSecretBound = 6h;
// Continuous availability of time after which no obsolete key may be left.
constexpr nanoseconds kCleanUpBound = 5min;

// True (authentic) time, the ECU's boot clock and what is reachable.
struct World {
    std::shared_ptr<oska_test::SimulatedDispatcher> dispatcher;
    nanoseconds bootBase{0};  // boot clock = bootBase + the current dispatcher's elapsed time
    nanoseconds trueAtRef{0};
    nanoseconds bootAtRef{0};
    std::int64_t driftPpm = 0;  // the local clocks run fast by this much
    bool timeServiceUp = true;
    bool backendUp = true;
    nanoseconds timeServiceDownSince{0};  // true time

    nanoseconds Boot() const { return bootBase + dispatcher->Elapsed(); }
    nanoseconds True() const {
        const nanoseconds local = Boot() - bootAtRef;
        return trueAtRef + local - local / 1000000 * driftPpm;
    }
    // From now on the crystal runs at another rate (temperature).
    void Drift(std::int64_t ppm) {
        const nanoseconds now = True();
        bootAtRef = Boot();
        trueAtRef = now;
        driftPpm = ppm;
    }
};

// The time service: a delivery every second while reachable, so the latest is the last
// whole second of true time; the facade stamps its arrival on the boot clock.
class SimTimeService : public OskaAuthTimeRaskoClientIf {
public:
    explicit SimTimeService(const World& world) : world_(world) {}
    void StartClient() override {}
    void StopClient() override {}
    std::int64_t GetCurrentAuthenticTime() override { return GetLatestAuthenticTime().unixSeconds; }
    AuthenticTimeSample GetLatestAuthenticTime() override {
        if (world_.timeServiceUp) {
            Deliver();
        }
        return latest_;
    }
    void Deliver() {
        const nanoseconds now = world_.True();
        const auto whole = std::chrono::floor<seconds>(now);
        latest_ = {whole.count(), world_.Boot() - (now - whole)};
    }

private:
    const World& world_;
    AuthenticTimeSample latest_;
};

// Secure storage: confirmed secrets per master session and the session keys in use.
class SimCrypto : public oska_test::FakeSessionCrypto {
public:
    Codes ClearSecureStorage(nanoseconds) override {
        confirmed.clear();
        sessionKeys.clear();
        return Codes::eOk;
    }
    void RemoveObsoleteKeys(unsigned int currentMsid) override {
        std::erase_if(confirmed, [&](const auto& secret) { return secret.first + 2 <= currentMsid; });
        std::erase_if(sessionKeys, [&](const auto& key) { return key.first + 2 <= currentMsid; });
    }
    void RemoveObsoleteSessionKeys(unsigned int, unsigned int currentSid) override {
        std::erase_if(sessionKeys, [&](const auto& key) { return key.second < currentSid; });
    }
    std::set<std::pair<unsigned int, unsigned int>> sessionKeys;
};

struct Counters {
    int steps = 0;
    int suspends = 0;
    int timeOutages = 0;
    int backendOutages = 0;
    int restarts = 0;
    int agreements = 0;
    int failedAgreements = 0;
    int straddlingAgreements = 0;
    int dh0s = 0;
    int secretChecks = 0;
    int aheadAgreements = 0;  // started for the next master session
    int cleanUpChecks = 0;
};

class VehicleLife;

// A key agreement that takes a while and then succeeds, unless the backend is gone or
// the simulation lets it fail.
class SimKeyAgreement : public OskaKeyAgreementIf {
public:
    explicit SimKeyAgreement(VehicleLife& life) : OskaKeyAgreementIf("SimKeyAgreement"), life_(life) {}
    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent, int reportId,
               std::uint32_t masterSessionId, std::uint32_t primaryMasterSessionId) override;
    void OnTerminate() override {}

private:
    void FsmStateRunning(int eventId, int eventInfo);

    VehicleLife& life_;
    std::uint32_t masterSessionId_ = 0;
};

// Waits for DH0 until the simulation sends one.
class SimBackEndDh : public OskaBackEndInitiatedDhIf {
public:
    SimBackEndDh() : OskaBackEndInitiatedDhIf("SimBackEndDh") {}
    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
               int reportId) override {
        SetupFsm(dispatcher, std::move(parent), reportId);
        SetFsmState(&SimBackEndDh::FsmStateWaiting, "FsmStateWaiting");
        return true;
    }
    void OnTerminate() override {}
    bool Waiting() const { return GetDispatcher() != nullptr; }
    // An accepted DH0 has cleared the secure storage.
    void Dh0(SimCrypto& crypto) {
        static_cast<void>(crypto.ClearSecureStorage(nanoseconds(0)));  // the simulated storage always clears
        RaiseEvent(target_, targetEventId_, Events::eDh0Accepted, nullptr);
        StopFsm();
    }

private:
    void FsmStateWaiting(int, int) {}
};

class SimKeyAgreementFactory : public OskaKeyAgreementFactoryIf {
public:
    explicit SimKeyAgreementFactory(VehicleLife& life) : life_(life) {}
    std::shared_ptr<OskaKeyAgreementIf> Create(std::shared_ptr<SessionCryptoIf>,
                                               std::shared_ptr<OskaSessionIdProviderIf>,
                                               std::shared_ptr<PubSubCommunicatorFactoryIf>,
                                               std::shared_ptr<MessageFactoryIf>) const override {
        return std::make_shared<SimKeyAgreement>(life_);
    }

private:
    VehicleLife& life_;
};

class SimBackEndDhFactory : public OskaBackEndInitiatedDhFactoryIf {
public:
    std::shared_ptr<OskaBackEndInitiatedDhIf> Create(std::shared_ptr<OskaSessionIdProviderIf>,
                                                     std::shared_ptr<PubSubCommunicatorFactoryIf>,
                                                     std::shared_ptr<MessageFactoryIf>, std::chrono::nanoseconds,
                                                     std::chrono::nanoseconds) const override {
        last = std::make_shared<SimBackEndDh>();
        return last;
    }
    mutable std::shared_ptr<SimBackEndDh> last;
};

class VehicleLife {
public:
    explicit VehicleLife(bool agreeAhead = false) : random_(kSeed), agreeAhead_(agreeAhead) {}
    // Breaks the reference cycle between the running handler, its children and the dispatcher.
    ~VehicleLife() {
        if (handler_) {
            handler_->StopFsm();
        }
    }
    VehicleLife(const VehicleLife&) = delete;
    VehicleLife& operator=(const VehicleLife&) = delete;

    void Run() {
        std::uniform_int_distribution<std::int64_t> startDay(0, 365);
        world_.trueAtRef = seconds(1767225600) + startDay(random_) * kDay + 12345s;  // some day from 2026 on
        world_.driftPpm = RandomDrift();
        Boot();
        const nanoseconds end = world_.True() + kSimulatedYears * 365 * kDay;
        while (world_.True() < end && !::testing::Test::HasFatalFailure()) {
            Step();
            ++counters_.steps;
            CheckInvariants();
        }
        Print();
    }

    // Called by the agreements.
    void OnAgreementStart(std::uint32_t masterSessionId, nanoseconds& duration) {
        ++counters_.agreements;
        // Never on stale or missing time: the provider answered with time close to the truth.
        const TimeStamp now = provider_->GetCurrentTime();
        EXPECT_TRUE(now.IsValid());
        const nanoseconds error = now.SinceEpoch() - world_.True();
        EXPECT_LE(std::chrono::abs(error), 2s) << "agreement on time off by " << error.count() << " ns";
        EXPECT_TRUE(world_.timeServiceUp || world_.True() - world_.timeServiceDownSince <= 302s);
        if (now.IsValid() && agreeAhead_ && masterSessionId == now.GetMasterSessionId() + 1) {
            ++counters_.aheadAgreements;
            EXPECT_EQ(now.GetSessionId(), now.GetMasterSessionId() * 24) << "agreement ahead outside the last session";
        } else if (now.IsValid()) {
            EXPECT_EQ(masterSessionId, now.GetMasterSessionId()) << "agreement for another master session";
        }
        if (longAgreementNext_) {
            longAgreementNext_ = false;
            duration = 88min;
        } else {
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            duration = unit(random_) < 0.85 ? LogUniform(2s, 60s) : LogUniform(1min, 90min);
        }
    }
    bool OnAgreementEnd(std::uint32_t masterSessionId) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        if (!world_.backendUp || unit(random_) < 0.15) {
            ++counters_.failedAgreements;
            return false;
        }
        if (TimeStamp(world_.True()).GetMasterSessionId() > masterSessionId) {  // an agreement ahead is not late
            ++counters_.straddlingAgreements;
        }
        crypto_->confirmed[masterSessionId] = true;
        return true;
    }

private:
    std::int64_t RandomDrift() {
        std::uniform_int_distribution<std::int64_t> ppm(-kMaxDriftPpm, kMaxDriftPpm);
        const std::int64_t drift = ppm(random_);
        minDrift_ = std::min(minDrift_, drift);
        maxDrift_ = std::max(maxDrift_, drift);
        return drift;
    }

    nanoseconds LogUniform(nanoseconds low, nanoseconds high) {
        std::uniform_real_distribution<double> exponent(std::log(static_cast<double>(low.count())),
                                                        std::log(static_cast<double>(high.count())));
        return nanoseconds(static_cast<std::int64_t>(std::exp(exponent(random_))));
    }

    // A new service process: new dispatcher, provider, timer and handler over the same
    // secure storage. The boot clock and true time go on.
    void Boot() {
        if (world_.dispatcher) {
            world_.bootBase += world_.dispatcher->Elapsed();
        }
        world_.dispatcher = std::make_shared<oska_test::SimulatedDispatcher>(false);
        provider_ = std::make_shared<OskaSessionIdProvider>(
            std::make_shared<SimTimeService>(world_), [this] { return TimeStamp::TimePoint(world_.True()); },
            [this] { return world_.Boot(); });
        OskaSessionHandlerFsm::ComponentMakers makers{
            [this](const std::shared_ptr<SessionCryptoIf>&) {
                return std::shared_ptr<MessageFactoryIf>(messageFactory_);
            },
            [] { return std::make_shared<oska_test::FakePubSubCommunicatorFactory>(); }, nullptr,
            std::make_shared<SeededRandomSource>(random_())};
        // The service's default timing: jittered retries up to 15 minutes, agreements of a
        // new master session spread over an hour; agreement ahead as the run asks.
        OskaSessionHandlerFsm::Timing timing;
        timing.agreeAhead = agreeAhead_;
        handler_ = std::make_shared<OskaSessionHandlerFsm>(lifecycleFactory_, crypto_, provider_, keyAgreements_,
                                                           backEndDhs_, timers_, 120s, 300s, std::move(makers), timing);
        handler_->Start(world_.dispatcher);
        availableSince_ = world_.True();
    }

    void Awake(nanoseconds duration) {
        ASSERT_TRUE(world_.dispatcher->RunFor(duration)) << "the service stopped";
        ASSERT_TRUE(world_.dispatcher->IsFsmRegistered(handler_)) << "the service stopped";
    }

    void Step() {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const double pick = unit(random_);
        if (pick < 0.40) {
            Awake(LogUniform(10min, 4 * kDay));
        } else if (pick < 0.52) {
            ++counters_.timeOutages;
            world_.timeServiceUp = false;
            world_.timeServiceDownSince = world_.True();
            Awake(LogUniform(2min, 3 * kDay));
            world_.timeServiceUp = true;
            availableSince_ = world_.True();
        } else if (pick < 0.64) {
            ++counters_.backendOutages;
            world_.backendUp = false;
            Awake(LogUniform(2min, 2 * kDay));
            world_.backendUp = true;
            availableSince_ = world_.True();
        } else if (pick < 0.79) {
            ++counters_.suspends;
            world_.bootBase += LogUniform(1h, 30 * kDay);  // the steady clock stands still
            world_.Drift(RandomDrift());
            availableSince_ = world_.True();
            Awake(1min);
        } else if (pick < 0.87) {
            ++counters_.restarts;
            handler_->StopFsm();
            world_.Drift(RandomDrift());
            Boot();
            Awake(1min);
        } else {
            StraddleTheNextBoundary();
        }
    }

    // A DH0 shortly before a master-session boundary starts an agreement that ends after it.
    void StraddleTheNextBoundary() {
        const TimeStamp now(world_.True());
        const nanoseconds toBoundary = now.GetTimeToNextMasterSession();
        auto waiter = backEndDhs_.last;
        if (toBoundary > 14 * kDay || toBoundary < 2h || handler_->GetStateName() != "FsmStateWaitDh0" || !waiter ||
            !waiter->Waiting()) {
            Awake(LogUniform(10min, kDay));
            return;
        }
        std::uniform_int_distribution<std::int64_t> minutesBefore(5, 80);
        Awake(toBoundary - std::chrono::minutes(minutesBefore(random_)));
        if (!waiter->Waiting() || !world_.backendUp) {
            return;
        }
        ++counters_.dh0s;
        longAgreementNext_ = true;
        waiter->Dh0(*crypto_);
        Awake(3h);
    }

    void CheckInvariants() {
        const nanoseconds now = world_.True();
        if (!world_.timeServiceUp) {
            return;
        }
        const TimeStamp current(now);
        // The keys users derive for the current session.
        if (crypto_->confirmed.count(current.GetMasterSessionId()) != 0) {
            crypto_->sessionKeys.emplace(current.GetMasterSessionId(), current.GetSessionId());
        }
        if (now - availableSince_ >= kCleanUpBound) {
            ++counters_.cleanUpChecks;
            const TimeStamp settled(now - kCleanUpBound);
            for (const auto& key : crypto_->sessionKeys) {
                EXPECT_GE(key.second, settled.GetSessionId()) << "obsolete session key at " << current.ToDateTime();
            }
            for (const auto& secret : crypto_->confirmed) {
                EXPECT_GE(secret.first + 1, settled.GetMasterSessionId())
                    << "obsolete secret at " << current.ToDateTime();
            }
        }
        if (world_.backendUp && now - availableSince_ >= kSecretBound) {
            ++counters_.secretChecks;
            EXPECT_EQ(crypto_->confirmed.count(current.GetMasterSessionId()), 1u)
                << "no secret for master session " << current.GetMasterSessionId() << " at " << current.ToDateTime()
                << " (" << TimeStamp(now).GetTimeToNextMasterSession().count() / 1000000000 << " s before its end)";
        }
    }

    void Print() const {
        std::printf(
            "vehicle life: seed %llu, %lld years, drift %lld..%lld ppm (allowed +-%lld), "
            "%d steps, %d suspends (1 h..30 d), %d time-service outages (2 min..3 d), "
            "%d backend outages (2 min..2 d), %d restarts, %d agreements (%d failed, %d ending after "
            "their boundary, %d ahead), %d DH0s; checked: %d times a secret, %d times obsolete keys\n",
            static_cast<unsigned long long>(kSeed), static_cast<long long>(kSimulatedYears),
            static_cast<long long>(minDrift_), static_cast<long long>(maxDrift_), static_cast<long long>(kMaxDriftPpm),
            counters_.steps, counters_.suspends, counters_.timeOutages, counters_.backendOutages, counters_.restarts,
            counters_.agreements, counters_.failedAgreements, counters_.straddlingAgreements, counters_.aheadAgreements,
            counters_.dh0s, counters_.secretChecks, counters_.cleanUpChecks);
    }

public:
    Counters counters_;

private:
    std::mt19937_64 random_;
    bool agreeAhead_;
    World world_;
    std::int64_t minDrift_ = kMaxDriftPpm;
    std::int64_t maxDrift_ = -kMaxDriftPpm;
    bool longAgreementNext_ = false;
    nanoseconds availableSince_{0};
    std::shared_ptr<SimCrypto> crypto_ = std::make_shared<SimCrypto>();
    std::shared_ptr<oska_test::FakeMessageFactory> messageFactory_ = std::make_shared<oska_test::FakeMessageFactory>();
    oska_test::FakeLifecycleAdapterFactory lifecycleFactory_;
    SimKeyAgreementFactory keyAgreements_{*this};
    SimBackEndDhFactory backEndDhs_;
    OskaSessionExpiryTimerFactory timers_{[this] { return world_.Boot(); }};
    std::shared_ptr<OskaSessionIdProvider> provider_;
    std::shared_ptr<OskaSessionHandlerFsm> handler_;
};

bool SimKeyAgreement::Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                            int reportId, std::uint32_t masterSessionId, std::uint32_t) {
    SetupFsm(dispatcher, std::move(parent), reportId);
    SetFsmState(&SimKeyAgreement::FsmStateRunning, "FsmStateRunning");
    masterSessionId_ = masterSessionId;
    nanoseconds duration{0};
    life_.OnAgreementStart(masterSessionId, duration);
    RaiseTimerEvent(0, 0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
    return true;
}

void SimKeyAgreement::FsmStateRunning(int, int) {
    const bool agreed = life_.OnAgreementEnd(masterSessionId_);
    RaiseEvent(target_, targetEventId_, agreed ? Events::eKeyAgreementSucceeded : Events::eKeyAgreementFailed, nullptr);
    StopFsm();
}

TEST(VehicleLife_test, KeepsTheRightKeysThroughYearsOfDriftSleepOutagesFailuresAndRestarts) {
    hvl_logging::HVLLogging::InitLogging("VEHICLE-LIFE", hvl_logging::EHVLLogLevel::kError);
    VehicleLife life;
    life.Run();
    // The run met every kind of disturbance it is meant to survive.
    EXPECT_GT(life.counters_.suspends, 0);
    EXPECT_GT(life.counters_.timeOutages, 0);
    EXPECT_GT(life.counters_.restarts, 0);
    EXPECT_GT(life.counters_.failedAgreements, 0);
    EXPECT_GT(life.counters_.straddlingAgreements, 0);
    EXPECT_GT(life.counters_.secretChecks, 100);
    EXPECT_EQ(life.counters_.aheadAgreements, 0);
}

// The same life with agreement ahead: the invariants hold as well, and the next master
// session's agreements run within the last session of the current one.
TEST(VehicleLife_test, KeepsTheRightKeysWithAgreementAheadThroughTheSameKindOfLife) {
    hvl_logging::HVLLogging::InitLogging("VEHICLE-LIFE", hvl_logging::EHVLLogLevel::kError);
    VehicleLife life(true);
    life.Run();
    EXPECT_GT(life.counters_.aheadAgreements, 3);
    EXPECT_GT(life.counters_.restarts, 0);
    EXPECT_GT(life.counters_.failedAgreements, 0);
    EXPECT_GT(life.counters_.secretChecks, 100);
}

}  // namespace
}  // namespace oska::session_handler

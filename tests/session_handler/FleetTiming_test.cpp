// Fifty session handlers on one simulated dispatcher, each with its own seeded random
// source and its own fakes, as a fleet that shares a broker and a backend: at a master-session
// boundary and during a broker that refuses every connection for 75 s, how many of them
// start an attempt in the same second. The old fixed timing is the contrast. The seeds are
// fixed, so every run counts the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "SessionHandlerFakes.h"
#include "oska_ports/OskaEvents.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/LogCapture.h"
#include "oska_test/SimulatedDispatcher.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using Events = SessionHandlerEvents;

constexpr int kVehicles = 50;
constexpr std::uint64_t kSeed = 25;
constexpr std::int64_t kInMasterSession118 = 1700000000;
constexpr std::int64_t kStartOfMasterSession119 = 1712793600;

struct Vehicle {
    oska_test::FakeLifecycleAdapterFactory lifecycle;
    oska_test::FakeKeyAgreementFactory agreements;
    oska_test::FakeBackEndInitiatedDhFactory dh0Waits;
    oska_test::FakeExpiryTimerFactory timers;
    std::shared_ptr<oska_test::FakeSessionCrypto> crypto = std::make_shared<oska_test::FakeSessionCrypto>();
    std::shared_ptr<OskaSessionHandlerFsm> handler;
};

class FleetTiming_test : public ::testing::TestWithParam<bool> {
protected:
    ~FleetTiming_test() override {
        for (auto& vehicle : vehicles_) vehicle->handler->StopFsm();
    }

    // The service's default timing, or the old fixed one.
    static OskaSessionHandlerFsm::Timing Timing(bool spread) {
        if (spread) return OskaSessionHandlerFsm::Timing{};
        return OskaSessionHandlerFsm::Timing{RetryBackoffSettings{RetryBackoffSettings::Pace::eFixed}, 0ms};
    }

    void AuthenticTimeFrom(std::int64_t unixSeconds) {
        const auto offset = dispatcher_->Elapsed();
        idProvider_->source = [this, unixSeconds, offset] {
            return TimeStamp(seconds(unixSeconds) + std::chrono::floor<seconds>(dispatcher_->Elapsed() - offset));
        };
    }

    // Every vehicle's agreements run `outcome` when they start; each start is counted in
    // the second of the simulated clock it happened in.
    void StartFleet(bool spread,
                    const std::function<void(Vehicle&, oska_test::FakeChild<OskaKeyAgreementIf>&)>& outcome) {
        for (int i = 0; i < kVehicles; ++i) {
            auto vehicle = std::make_unique<Vehicle>();
            Vehicle* self = vehicle.get();
            vehicle->agreements.afterStart = [this, self, outcome](oska_test::FakeChild<OskaKeyAgreementIf>& child) {
                ++startsPerSecond_[std::chrono::floor<seconds>(dispatcher_->Elapsed()).count()];
                outcome(*self, child);
            };
            OskaSessionHandlerFsm::ComponentMakers makers{
                [this](const std::shared_ptr<SessionCryptoIf>&) {
                    return std::shared_ptr<MessageFactoryIf>(messages_);
                },
                [] { return std::make_shared<oska_test::FakePubSubCommunicatorFactory>(); }, nullptr,
                std::make_shared<SeededRandomSource>(kSeed * 1000 + static_cast<std::uint64_t>(i))};
            vehicle->handler = std::make_shared<OskaSessionHandlerFsm>(
                vehicle->lifecycle, vehicle->crypto, idProvider_, vehicle->agreements, vehicle->dh0Waits,
                vehicle->timers, 120s, 300s, std::move(makers), Timing(spread));
            vehicles_.push_back(std::move(vehicle));
        }
        for (auto& vehicle : vehicles_) vehicle->handler->Start(dispatcher_);
    }

    int Busiest(std::int64_t fromSecond) const {
        int busiest = 0;
        for (const auto& [second, starts] : startsPerSecond_) {
            if (second >= fromSecond) busiest = std::max(busiest, starts);
        }
        return busiest;
    }
    int Starts() const {
        int all = 0;
        for (const auto& [second, starts] : startsPerSecond_) all += starts;
        return all;
    }

    oska_test::LogCapture log_;  // keeps fifty machines' lines off the console
    std::shared_ptr<oska_test::SimulatedDispatcher> dispatcher_ =
        std::make_shared<oska_test::SimulatedDispatcher>(true);
    std::shared_ptr<oska_test::FakeIdProvider> idProvider_ = std::make_shared<oska_test::FakeIdProvider>();
    std::shared_ptr<oska_test::FakeMessageFactory> messages_ = std::make_shared<oska_test::FakeMessageFactory>();
    std::vector<std::unique_ptr<Vehicle>> vehicles_;
    std::map<std::int64_t, int> startsPerSecond_;
};

TEST_P(FleetTiming_test, AMasterSessionBoundarySpreadsTheFleetsAgreementsOverTheWindow) {
    const bool spread = GetParam();
    AuthenticTimeFrom(kInMasterSession118);
    StartFleet(spread, [](Vehicle&, oska_test::FakeChild<OskaKeyAgreementIf>&) {});  // agreements run on
    for (auto& vehicle : vehicles_) vehicle->crypto->confirmed[118] = true;
    ASSERT_TRUE(dispatcher_->RunFor(1s));
    ASSERT_EQ(Starts(), 0);  // every vehicle waits for DH0

    const std::int64_t boundary = std::chrono::floor<seconds>(dispatcher_->Elapsed()).count();
    AuthenticTimeFrom(kStartOfMasterSession119);
    for (auto& vehicle : vehicles_) vehicle->timers.timer->Expire(Events::eMasterSessionExpired);
    ASSERT_TRUE(dispatcher_->RunFor(3700s));

    EXPECT_EQ(Starts(), kVehicles);
    EXPECT_GE(startsPerSecond_.begin()->first, boundary + 10);
    EXPECT_LE(startsPerSecond_.rbegin()->first, boundary + 10 + 3600 + 1);
    if (spread) {
        EXPECT_LE(Busiest(0), kVehicles / 10) << "the busiest second holds at most 10 % of the fleet";
    } else {
        EXPECT_EQ(Busiest(0), kVehicles) << "the old timing: every vehicle in the same second";
    }
    std::printf("boundary, %s: busiest second %d of %d vehicles, last start %lld s after the boundary\n",
                spread ? "spread" : "fixed", Busiest(0), kVehicles,
                static_cast<long long>(startsPerSecond_.rbegin()->first - boundary));
}

TEST_P(FleetTiming_test, ABrokerRefusingFor75SecondsMeetsThinningAttemptsAndTheFleetAgreesSoonAfter) {
    const bool spread = GetParam();
    constexpr std::int64_t kRecovery = 75;
    AuthenticTimeFrom(kInMasterSession118);
    std::vector<std::int64_t> agreedAt;
    StartFleet(spread, [&](Vehicle& vehicle, oska_test::FakeChild<OskaKeyAgreementIf>& child) {
        if (dispatcher_->Elapsed() < seconds(kRecovery)) {
            child.Report(Events::eKeyAgreementFailed);  // CONNACK "server busy"
            return;
        }
        vehicle.crypto->confirmed[118] = true;
        agreedAt.push_back(std::chrono::floor<seconds>(dispatcher_->Elapsed()).count());
        child.Report(Events::eKeyAgreementSucceeded);
    });
    ASSERT_TRUE(dispatcher_->RunFor(seconds(kRecovery) + 20min));

    ASSERT_EQ(agreedAt.size(), static_cast<std::size_t>(kVehicles));
    std::sort(agreedAt.begin(), agreedAt.end());
    const std::int64_t firstSecond = startsPerSecond_.begin()->first;
    EXPECT_GE(startsPerSecond_.begin()->second, kVehicles);  // all start together (and a few retry at once)
    if (spread) {
        EXPECT_LE(Busiest(firstSecond + 1), kVehicles / 5) << "no later second holds more than 20 % of the fleet";
        // 99 % of a large fleet agree within 5 minutes of the recovery; of 50 vehicles
        // that leaves one that may be later (it drew a long wait of a wide window), and the
        // cap bounds it.
        EXPECT_LE(agreedAt[kVehicles - 2] - kRecovery, 300);
        EXPECT_LE(agreedAt.back() - kRecovery, 900);
    } else {
        EXPECT_EQ(Busiest(firstSecond + 1), kVehicles) << "the old timing: waves of the whole fleet every 10 s";
    }
    std::printf(
        "refusing broker, %s: busiest later second %d of %d vehicles, %.1f attempts per vehicle, "
        "49th agreed %lld s and last %lld s after the recovery\n",
        spread ? "spread" : "fixed", Busiest(firstSecond + 1), kVehicles, static_cast<double>(Starts()) / kVehicles,
        static_cast<long long>(agreedAt[kVehicles - 2] - kRecovery),
        static_cast<long long>(agreedAt.back() - kRecovery));
}

INSTANTIATE_TEST_SUITE_P(Timing, FleetTiming_test, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& paramInfo) {
                             return std::string(paramInfo.param ? "Spread" : "Fixed");
                         });

}  // namespace
}  // namespace oska::session_handler

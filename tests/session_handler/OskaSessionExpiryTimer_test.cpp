#include "session_handler/OskaSessionExpiryTimer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oska_ports/OskaEvents.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/LogCapture.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/SimulatedDispatcher.h"
#include "session_handler/OskaSessionExpiryTimerFactory.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kSessionExpired = SessionHandlerEvents::eSessionExpired;
constexpr int kMasterSessionExpired = SessionHandlerEvents::eMasterSessionExpired;
constexpr std::int64_t kSession = 604800;

class OskaSessionExpiryTimer_test : public ::testing::Test {
protected:
    OskaSessionExpiryTimer_test() { parent_->Attach(dispatcher_); }

    // The boot clock: the dispatcher's steady clock plus the time spent suspended.
    nanoseconds BootTime() const { return dispatcher_->Elapsed() + suspended_; }

    // Authentic time follows the boot clock from `unixSeconds` on, once available.
    void AuthenticTimeFrom(std::int64_t unixSeconds, nanoseconds availableAfter = 0ns) {
        idProvider_->source = [this, unixSeconds, availableAfter] {
            const nanoseconds elapsed = BootTime();
            if (elapsed < availableAfter) {
                return TimeStamp();
            }
            // Whole seconds, as the real provider answers.
            return TimeStamp(nanoseconds(seconds(unixSeconds)) + std::chrono::floor<seconds>(elapsed));
        };
    }

    void Start() {
        sut_ = OskaSessionExpiryTimerFactory([this] { return BootTime(); }).Create(idProvider_);
        sut_->StartFsm(dispatcher_, parent_, kSessionExpiryTimerReportId);
    }

    // Unix seconds of each report, checked to carry the timer's report id.
    std::vector<std::int64_t> ReportTimes(std::int64_t startUnixSeconds) const {
        std::vector<std::int64_t> times;
        for (const auto& delivery : parent_->deliveries) {
            EXPECT_EQ(delivery.eventId, kSessionExpiryTimerReportId);
            times.push_back(startUnixSeconds + std::chrono::duration_cast<seconds>(delivery.at).count());
        }
        return times;
    }

    oska_test::LogCapture log_;
    nanoseconds suspended_{0};
    std::shared_ptr<oska_test::SimulatedDispatcher> dispatcher_ =
        std::make_shared<oska_test::SimulatedDispatcher>(false);
    std::shared_ptr<oska_test::FakeIdProvider> idProvider_ = std::make_shared<oska_test::FakeIdProvider>();
    std::shared_ptr<oska_test::RecordingParent> parent_ = std::make_shared<oska_test::RecordingParent>();
    std::shared_ptr<OskaSessionExpiryTimerIf> sut_;
};

TEST_F(OskaSessionExpiryTimer_test, ReportsEverySessionAndEveryMasterSessionEndOverTwoMasterSessions) {
    constexpr std::int64_t start = 1700000000;
    AuthenticTimeFrom(start);
    Start();

    ASSERT_TRUE(dispatcher_->RunFor(seconds(92800 + 45 * kSession + 1)));

    // 21 session ends, the master-session end at 1712793600, 23 session ends, the next
    // master-session end; each exactly at a session boundary, never both at once.
    std::vector<std::int64_t> expectedTimes;
    std::vector<int> expectedInfos;
    for (int k = 0; k <= 45; ++k) {
        expectedTimes.push_back(1700092800 + k * kSession);
        expectedInfos.push_back(k == 21 || k == 45 ? kMasterSessionExpired : kSessionExpired);
    }
    std::vector<int> infos;
    for (const auto& delivery : parent_->deliveries) {
        infos.push_back(delivery.eventInfo);
    }
    EXPECT_EQ(ReportTimes(start), expectedTimes);
    EXPECT_EQ(infos, expectedInfos);
    EXPECT_EQ(expectedTimes[21], 1712793600);
    EXPECT_EQ(TimeStamp(seconds(expectedTimes[45])).GetTimeToNextMasterSession(), TimeStamp::kMasterSessionPeriod);

    EXPECT_TRUE(log_.ContainsExactly("OskaSessionExpiryTimer: Current master session expires in 12793600 seconds"));
    EXPECT_TRUE(log_.ContainsExactly("OskaSessionExpiryTimer: Current session expires in 92800 seconds"));
    EXPECT_TRUE(log_.ContainsExactly("OskaSessionExpiryTimer: Current master session expires in 14515200 seconds"));
    EXPECT_EQ(log_.Count("OskaSessionExpiryTimer: Master session expired"), 2u);
    EXPECT_EQ(log_.Count("OskaSessionExpiryTimer: Session expired"), 44u);
    // Authentic time is read near each boundary only (twice per session), not on every
    // wake-up of the dispatcher.
    EXPECT_LE(idProvider_->calls, 1 + 2 * 46);
}

struct SuspendCase {
    const char* name;
    std::int64_t awakeBeforeSeconds;  // awake time after the start before the suspend
    std::int64_t suspendSeconds;
    std::vector<int> reportsOnResume;  // within one wake-up slice after the resume
};

class OskaSessionExpiryTimer_suspend : public OskaSessionExpiryTimer_test,
                                       public ::testing::WithParamInterface<SuspendCase> {};

// A parked vehicle sleeps: the steady clock stands still while the boot clock (and
// authentic time) move on. Past a boundary the report must follow the resume at once,
// not after the rest of the steady-clock timer.
TEST_P(OskaSessionExpiryTimer_suspend, ReportsOnceRightAfterAResumePastABoundary) {
    const SuspendCase& c = GetParam();
    constexpr std::int64_t start = 1704067200;  // 259200 s to the next session, 8726400 to the master session
    AuthenticTimeFrom(start);
    Start();
    ASSERT_TRUE(dispatcher_->RunFor(seconds(c.awakeBeforeSeconds)));
    ASSERT_TRUE(parent_->deliveries.empty());

    suspended_ += seconds(c.suspendSeconds);
    ASSERT_TRUE(dispatcher_->RunFor(OskaSessionExpiryTimer::kMaxSleep));

    std::vector<int> infos;
    for (const auto& delivery : parent_->deliveries) {
        infos.push_back(delivery.eventInfo);
    }
    EXPECT_EQ(infos, c.reportsOnResume);

    // The next report comes at the next authentic session boundary.
    parent_->deliveries.clear();
    const std::int64_t authenticNow = idProvider_->source().ToUnixTime();
    const std::int64_t toNext = kSession - (authenticNow % kSession);
    ASSERT_TRUE(dispatcher_->RunFor(seconds(toNext - 1)));
    EXPECT_TRUE(parent_->deliveries.empty());
    ASSERT_TRUE(dispatcher_->RunFor(seconds(2)));
    ASSERT_EQ(parent_->deliveries.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sleeps, OskaSessionExpiryTimer_suspend,
    ::testing::Values(SuspendCase{"HoursWithinTheSession", 3600, 7200, {}},
                      SuspendCase{"DaysPastASessionEnd", 3600, 4L * 86400, {kSessionExpired}},
                      SuspendCase{"WeeksPastSeveralSessionEnds", 3600, 20L * 86400, {kSessionExpired}},
                      SuspendCase{"PastTheMasterSessionEnd", 3600, 8726400, {kMasterSessionExpired}},
                      SuspendCase{"JustBeforeTheEndAcrossIt", 259200 - 30, 60, {kSessionExpired}}),
    [](const ::testing::TestParamInfo<SuspendCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct DriftCase {
    const char* name;
    std::int64_t ppm;  // how much faster the local clocks run than authentic time
};

class OskaSessionExpiryTimer_drift : public OskaSessionExpiryTimer_test,
                                     public ::testing::WithParamInterface<DriftCase> {};

// Every report comes once authentic time has reached the boundary and at most 2 s later,
// over a whole master session, whichever way the local clocks drift.
TEST_P(OskaSessionExpiryTimer_drift, ReportsEachBoundaryOnAuthenticTime) {
    const std::int64_t ppm = GetParam().ppm;
    static constexpr std::int64_t start = 1712793600 - 14515200 + 1000;  // early in master session 118
    idProvider_->source = [this, ppm] {
        const nanoseconds local = BootTime();
        return TimeStamp(seconds(start) + std::chrono::floor<seconds>(local - local / 1000000 * ppm));
    };
    std::vector<std::int64_t> authenticAtReport;
    std::vector<int> infos;
    auto recorder = std::make_shared<oska_test::RecordingParent>();
    recorder->onDelivery = [&](const oska_test::RecordingParent::Delivery&) {
        authenticAtReport.push_back(idProvider_->source().ToUnixTime());
    };
    recorder->Attach(dispatcher_);
    sut_ = OskaSessionExpiryTimerFactory([this] { return BootTime(); }).Create(idProvider_);
    sut_->StartFsm(dispatcher_, recorder, kSessionExpiryTimerReportId);

    ASSERT_TRUE(dispatcher_->RunFor(seconds(14515200 + kSession + kSession / 2)));

    ASSERT_EQ(authenticAtReport.size(), 25u);
    for (std::size_t i = 0; i < authenticAtReport.size(); ++i) {
        const std::int64_t boundary = (start / kSession + 1 + static_cast<std::int64_t>(i)) * kSession;
        EXPECT_GE(authenticAtReport[i], boundary) << "report " << i;
        EXPECT_LE(authenticAtReport[i], boundary + 2) << "report " << i;
        const int expected = boundary % 14515200 == 0 ? kMasterSessionExpired : kSessionExpired;
        EXPECT_EQ(recorder->deliveries[i].eventInfo, expected) << "report " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, OskaSessionExpiryTimer_drift,
                         ::testing::Values(DriftCase{"Fast100ppm", 100}, DriftCase{"Fast20ppm", 20},
                                           DriftCase{"Fast1ppm", 1}, DriftCase{"Exact", 0}, DriftCase{"Slow1ppm", -1},
                                           DriftCase{"Slow100ppm", -100}, DriftCase{"Fast1000ppm", 1000},
                                           DriftCase{"Slow1000ppm", -1000}),
                         [](const ::testing::TestParamInfo<DriftCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

struct FirstExpiryCase {
    const char* name;
    std::int64_t startUnixSeconds;
    std::int64_t firstTimerSeconds;
    std::int64_t masterRemainingLogged;
    int firstInfo;
    int secondInfo;
};

class OskaSessionExpiryTimer_first : public OskaSessionExpiryTimer_test,
                                     public ::testing::WithParamInterface<FirstExpiryCase> {};

TEST_P(OskaSessionExpiryTimer_first, ArmsForTheRestOfTheSessionAndReportsTheRightKind) {
    const FirstExpiryCase& c = GetParam();
    AuthenticTimeFrom(c.startUnixSeconds);
    Start();

    ASSERT_TRUE(dispatcher_->RunFor(seconds(c.firstTimerSeconds - 1)));
    EXPECT_TRUE(parent_->deliveries.empty());
    ASSERT_TRUE(dispatcher_->RunFor(seconds(1)));
    ASSERT_EQ(parent_->deliveries.size(), 1u);
    EXPECT_EQ(parent_->deliveries[0].eventInfo, c.firstInfo);
    ASSERT_TRUE(dispatcher_->RunFor(seconds(kSession)));
    ASSERT_EQ(parent_->deliveries.size(), 2u);
    EXPECT_EQ(parent_->deliveries[1].eventInfo, c.secondInfo);

    EXPECT_TRUE(log_.ContainsExactly("OskaSessionExpiryTimer: Current master session expires in " +
                                     std::to_string(c.masterRemainingLogged) + " seconds"));
    EXPECT_TRUE(log_.ContainsExactly("OskaSessionExpiryTimer: Current session expires in " +
                                     std::to_string(c.firstTimerSeconds) + " seconds"));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, OskaSessionExpiryTimer_first,
    ::testing::Values(
        FirstExpiryCase{"NewYear2024", 1704067200, 259200, 8726400, kSessionExpired, kSessionExpired},
        FirstExpiryCase{"AtSessionBoundary", 1704326400, kSession, 8467200, kSessionExpired, kSessionExpired},
        FirstExpiryCase{"InLastSessionOfMasterSession", 1712188800 + 100, kSession - 100, kSession - 100,
                        kMasterSessionExpired, kSessionExpired},
        FirstExpiryCase{"AtMasterSessionBoundary", 1712793600, kSession, 14515200, kSessionExpired, kSessionExpired}),
    [](const ::testing::TestParamInfo<FirstExpiryCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(OskaSessionExpiryTimer_test, ReportsNothingWhileTimeIsUnavailableAndCountsFromWhenItArrives) {
    constexpr std::int64_t start = 1704067200;
    AuthenticTimeFrom(start, 2h);
    Start();

    ASSERT_TRUE(dispatcher_->RunFor(2h - 1ms));
    EXPECT_TRUE(parent_->deliveries.empty());
    // One retry a second, each one logged.
    EXPECT_EQ(log_.Count("OskaSessionExpiryTimer: FsmStateStarted: Current time is not available."), 7200u);

    ASSERT_TRUE(dispatcher_->RunFor(seconds(259200 - 7200)));
    EXPECT_TRUE(parent_->deliveries.empty());
    ASSERT_TRUE(dispatcher_->RunFor(1s));
    ASSERT_EQ(parent_->deliveries.size(), 1u);
    EXPECT_EQ(parent_->deliveries[0].at, seconds(259200));
    EXPECT_EQ(parent_->deliveries[0].eventInfo, kSessionExpired);
}

// A boot alarm the test fires by hand; readable through a pipe like the kernel's timer.
class FakeBootAlarm : public fsm::BootAlarmIf {
public:
    FakeBootAlarm() { EXPECT_EQ(::pipe(fds_), 0); }
    ~FakeBootAlarm() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int Descriptor() const override { return fds_[0]; }
    bool ArmAt(nanoseconds bootDeadline) override {
        deadline = bootDeadline;
        return true;
    }
    void Disarm() override { deadline.reset(); }
    void Acknowledge() override {
        char byte = 0;
        EXPECT_EQ(::read(fds_[0], &byte, 1), 1);
    }
    void Fire() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }

    std::optional<nanoseconds> deadline;

private:
    int fds_[2] = {-1, -1};
};

// With a boot alarm the timer sleeps on the kernel's boot clock alone: no steady-clock
// slices while parked, and a boundary passed in a suspend is reported as soon as the alarm
// wakes the loop after the resume.
TEST_F(OskaSessionExpiryTimer_test, WithABootAlarmReportsAtOnceAfterAResumeAndOtherwiseSleeps) {
    constexpr std::int64_t start = 1704067200;  // 259200 s to the next session
    AuthenticTimeFrom(start);
    auto owned = std::make_unique<FakeBootAlarm>();
    FakeBootAlarm& alarm = *owned;
    auto alarms = [&owned]() -> std::unique_ptr<fsm::BootAlarmIf> { return std::move(owned); };
    sut_ = OskaSessionExpiryTimerFactory([this] { return BootTime(); }, alarms).Create(idProvider_);
    sut_->StartFsm(dispatcher_, parent_, kSessionExpiryTimerReportId);
    ASSERT_TRUE(dispatcher_->RunFor(1s));
    // Armed a thousandth early on the boot clock, nothing queued on the steady clock.
    ASSERT_TRUE(alarm.deadline.has_value());
    EXPECT_EQ(*alarm.deadline, seconds(259200 - 259));
    EXPECT_EQ(dispatcher_->PendingEventCount(), 0u);

    // Fired before its deadline (a clock change): arms again and reports nothing.
    alarm.Fire();
    ASSERT_TRUE(dispatcher_->RunFor(0ms));
    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_EQ(*alarm.deadline, seconds(259200 - 259));

    // Four days parked: the alarm fires on resume and the report follows at once.
    suspended_ += seconds(4 * 86400);
    alarm.Fire();
    ASSERT_TRUE(dispatcher_->RunFor(0ms));
    ASSERT_EQ(parent_->deliveries.size(), 1u);
    EXPECT_EQ(parent_->deliveries[0].eventInfo, kSessionExpired);
    EXPECT_EQ(parent_->deliveries[0].at, 1s);  // no steady-clock time passed
    // Armed for the next boundary (start + 2 sessions), less a thousandth of the rest.
    const nanoseconds rest = seconds(259200 + kSession) - BootTime();
    EXPECT_EQ(*alarm.deadline, BootTime() + rest - std::chrono::floor<seconds>(rest / 1000));

    sut_->StopFsm();
    EXPECT_FALSE(alarm.deadline.has_value());
}

TEST_F(OskaSessionExpiryTimer_test, StopCancelsThePendingExpiry) {
    AuthenticTimeFrom(1700000000);
    Start();
    ASSERT_TRUE(dispatcher_->RunFor(1s));

    sut_->StopFsm();
    ASSERT_TRUE(dispatcher_->RunFor(seconds(2 * kSession)));

    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_TRUE(log_.ContainsExactly("OskaSessionExpiryTimer: OnTerminate"));
    EXPECT_FALSE(log_.Contains("no event expected in state FsmStateTerminated"));
    EXPECT_FALSE(dispatcher_->IsFsmRegistered(sut_));
}

TEST_F(OskaSessionExpiryTimer_test, IgnoresUnknownEvents) {
    AuthenticTimeFrom(1700000000);
    Start();
    ASSERT_TRUE(dispatcher_->RunFor(1s));
    dispatcher_->RaiseEvent(nullptr, sut_, 7, 3, nullptr);
    ASSERT_TRUE(dispatcher_->RunFor(seconds(92800)));

    EXPECT_TRUE(log_.ContainsExactly("OskaSessionExpiryTimer: FsmStateStarted event=7, eventInfo=3"));
    ASSERT_EQ(parent_->deliveries.size(), 1u);
    EXPECT_EQ(parent_->deliveries[0].at, seconds(92800));
}

}  // namespace
}  // namespace oska::session_handler

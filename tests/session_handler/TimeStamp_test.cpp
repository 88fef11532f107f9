/*
 * Checks how TimeStamp turns nanoseconds since the Unix epoch into session ids, remaining times
 * and calendar text. A table of worked values covers ordinary dates and exact boundaries; the
 * other tests cover invalid stamps, nanosecond precision, comparison, saturating arithmetic and
 * dropped fractions. The expected values rest on sessions of 604800 s (7 days), 24 of them to a
 * master session, with both ids counted from 1.
 */
#include "oska_ports/TimeStamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace oska::session_handler {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The count is held in 64-bit nanoseconds, which limits the argument to about 9.2 billion seconds
// either side of the epoch.
TimeStamp AtSeconds(std::int64_t unixSeconds) { return TimeStamp(nanoseconds(seconds(unixSeconds))); }

// One moment and all that follows from it. For 1700000000 s, dividing by 604800 gives 2810 whole
// sessions, so the session id is 2811; 2810 / 24 gives 117 whole master sessions, so that id is
// 118. Session 2811 ends at 1700092800 s, which leaves 92800 s.
struct WorkedValue {
    const char* dateTime;
    std::int64_t unixSeconds;
    std::uint32_t sessionId;
    std::uint32_t masterSessionId;
    std::int64_t nextSessionSeconds;
    std::int64_t nextMasterSessionSeconds;
};

class TimeStamp_worked : public ::testing::TestWithParam<WorkedValue> {};

TEST_P(TimeStamp_worked, GivesIdsPeriodsAndCalendarTime) {
    const WorkedValue& row = GetParam();
    const TimeStamp sut = AtSeconds(row.unixSeconds);

    EXPECT_TRUE(sut.IsValid());
    EXPECT_EQ(sut.ToUnixTime(), row.unixSeconds);
    EXPECT_EQ(sut.GetSessionId(), row.sessionId);
    EXPECT_EQ(sut.GetMasterSessionId(), row.masterSessionId);
    EXPECT_EQ(sut.GetTimeToNextSession(), seconds(row.nextSessionSeconds));
    EXPECT_EQ(sut.GetTimeToNextMasterSession(), seconds(row.nextMasterSessionSeconds));
    EXPECT_EQ(sut.ToDateTime(), row.dateTime);
}

// The first three rows surround a session boundary: one second before it 1 s remains, and exactly
// on it the id has moved on and a full 604800 s remains, never 0.
INSTANTIATE_TEST_SUITE_P(Table, TimeStamp_worked,
                         ::testing::Values(WorkedValue{"1970-01-01T00:00:00Z", 0, 1, 1, 604800, 14515200},
                                           WorkedValue{"1970-01-07T23:59:59Z", 604799, 1, 1, 1, 13910401},
                                           WorkedValue{"1970-01-08T00:00:00Z", 604800, 2, 1, 604800, 13910400},
                                           WorkedValue{"2023-11-14T22:13:20Z", 1700000000, 2811, 118, 92800, 12793600},
                                           WorkedValue{"2024-01-01T00:00:00Z", 1704067200, 2818, 118, 259200, 8726400},
                                           // 24th session boundary: a new master session and session 25 begin together.
                                           WorkedValue{"1970-06-18T00:00:00Z", 14515200, 25, 2, 604800, 14515200}));

TEST(TimeStamp_test, DefaultIsInvalidAndEveryIdOperationThrowsItsOwnText) {
    const TimeStamp sut;
    EXPECT_FALSE(sut.IsValid());
    // The default value is the smallest count there is, so it compares below every valid stamp.
    EXPECT_EQ(sut.SinceEpoch().count(), INT64_MIN);

    struct Case {
        const char* text;
        void (*call)(const TimeStamp&);
    };
    const Case cases[] = {
        {"GetSessionId: TimeStamp is not valid", [](const TimeStamp& s) { (void)s.GetSessionId(); }},
        {"GetMasterSessionId: TimeStamp is not valid", [](const TimeStamp& s) { (void)s.GetMasterSessionId(); }},
        {"GetTimeToNextSession: TimeStamp is not valid", [](const TimeStamp& s) { (void)s.GetTimeToNextSession(); }},
        {"GetTimeToNextMasterSession: TimeStamp is not valid",
         [](const TimeStamp& s) { (void)s.GetTimeToNextMasterSession(); }},
    };
    // Both kinds of invalid stamp: the default one, and -1 ns, the closest value below the first
    // valid one, 0.
    for (const TimeStamp& invalid : {sut, TimeStamp(nanoseconds(-1))}) {
        for (const Case& c : cases) {
            try {
                c.call(invalid);
                // Reached only if the call did not throw. It does not end the test, so the
                // remaining cases still run.
                ADD_FAILURE() << "no exception for " << c.text;
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), c.text);
            }
        }
    }
}

TEST(TimeStamp_test, KeepsNanosecondPrecisionAroundASessionBoundary) {
    const TimeStamp boundary = AtSeconds(604800);
    const TimeStamp justBefore = boundary - nanoseconds(1);

    // Whole-second arithmetic could not give this 1 ns.
    EXPECT_EQ(justBefore.GetTimeToNextSession(), nanoseconds(1));
    EXPECT_EQ(justBefore.GetSessionId(), 1u);
    EXPECT_EQ(boundary.GetTimeToNextSession(), nanoseconds(604800000000000LL));
    EXPECT_EQ(boundary.GetSessionId(), 2u);
    EXPECT_EQ((boundary + nanoseconds(1)).GetTimeToNextSession(), nanoseconds(604799999999999LL));
}

TEST(TimeStamp_test, ArithmeticAndComparisonIgnoreValidity) {
    const TimeStamp invalid;
    // One second added to INT64_MIN is still far below zero.
    EXPECT_FALSE((invalid + seconds(1)).IsValid());
    // An invalid operand does not taint the result: -5 + 5 gives 0, which is valid.
    EXPECT_TRUE(TimeStamp(nanoseconds(-5)) + nanoseconds(5) == TimeStamp(nanoseconds(0)));
    EXPECT_TRUE(TimeStamp(nanoseconds(0)).IsValid());

    const TimeStamp a = AtSeconds(10);
    const TimeStamp b = AtSeconds(11);
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a >= b);
    EXPECT_TRUE(b >= a);
    EXPECT_TRUE(a >= a && a <= a);
    EXPECT_TRUE(b - seconds(1) == a);
}

TEST(TimeStamp_test, ArithmeticSaturatesAtTheEndsOfTheRange) {
    // Serves here as the lowest value, INT64_MIN, opposite latest.
    const TimeStamp invalid;
    const TimeStamp latest(nanoseconds(INT64_MAX));
    struct Case {
        const char* what;
        TimeStamp result;
        std::int64_t expected;
    };
    // Subtraction cannot be written as adding the negated duration, because INT64_MIN has no
    // positive counterpart. INT64_MIN minus itself is 0 and fits, while 0 minus INT64_MIN would be
    // one above INT64_MAX and is held there.
    const Case cases[] = {
        {"invalid minus", invalid - seconds(300), INT64_MIN},
        {"invalid plus negative", invalid + seconds(-300), INT64_MIN},
        {"invalid minus most negative", invalid - nanoseconds(INT64_MIN), 0},
        {"latest plus", latest + nanoseconds(1), INT64_MAX},
        {"latest minus negative", latest - seconds(-1), INT64_MAX},
        {"zero minus most negative", TimeStamp(nanoseconds(0)) - nanoseconds(INT64_MIN), INT64_MAX},
        {"in range", TimeStamp(nanoseconds(10)) - nanoseconds(20), -10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.SinceEpoch().count(), c.expected) << c.what;
    }
    // If the subtraction wrapped around, the result would be a large positive count and pass as
    // valid.
    EXPECT_FALSE((invalid - seconds(300)).IsValid());
}

TEST(TimeStamp_test, BuildsFromASystemClockTimePoint) {
    const TimeStamp::TimePoint point{nanoseconds(1700000000123456789LL)};
    const TimeStamp sut(point);
    EXPECT_EQ(sut.SinceEpoch(), nanoseconds(1700000000123456789LL));
    // The 123456789 ns survive in SinceEpoch but are cut off here.
    EXPECT_EQ(sut.ToUnixTime(), 1700000000);
}

TEST(TimeStamp_test, DateTimeDropsTheFractionOfASecond) {
    EXPECT_EQ(TimeStamp(nanoseconds(1500000000)).ToDateTime(), "1970-01-01T00:00:01Z");
    // One nanosecond short of a second still prints second 0, so the text is cut, not rounded.
    EXPECT_EQ(TimeStamp(nanoseconds(999999999)).ToDateTime(), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace oska::session_handler

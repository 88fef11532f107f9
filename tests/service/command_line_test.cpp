/*
 * Checks how the service's command line becomes two durations. ParseSeconds is tested on single
 * texts, ParseCommandLine on whole argument lists that it turns into nanosecond values or rejects,
 * and LogUsage on the exact records it writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hvl_logging/HVLLogging.h"
#include "oska_test/LogCapture.h"
#include "service/CommandLine.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;

TEST(ParseSeconds, ReadsASigned32BitDecimalPrefix) {
    // Leading white space and one sign are accepted, then digits are read up to the first other
    // character: "3 4" gives 3 and "0x10" gives 0. Text without a digit in that place gives
    // nothing, and so does a value outside 32 bits, which is not clamped: 2147483647 passes,
    // 2147483648 does not.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"30", 30},
        {"0", 0},
        {"-5", -5},
        {"+7", 7},
        {"  \t\n12", 12},
        {"12abc", 12},
        {"5x", 5},
        {"007", 7},
        {"3 4", 3},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"x12", std::nullopt},
        {"-", std::nullopt},
        {"+-3", std::nullopt},
        {"- 3", std::nullopt},
        {"0x10", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseSeconds(text), expected) << '"' << text << '"';
}

TEST(ParseCommandLine, GivesDefaultsTwoValuesInNanosecondsOrNothing) {
    struct Case {
        std::vector<const char*> args;  // without the program name
        std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> expected;
    };
    // Either no argument or exactly two are accepted; a single one is not completed with a
    // default. Zero and negative values pass through, and one unusable value rejects both.
    const std::vector<Case> cases = {
        {{}, std::pair{120'000'000'000ns, 300'000'000'000ns}},
        {{"30", "600"}, std::pair{30'000'000'000ns, 600'000'000'000ns}},
        {{"0", "0"}, std::pair{0ns, 0ns}},
        {{"-5", "10"}, std::pair{-5'000'000'000ns, 10'000'000'000ns}},
        {{"12abc", "5x"}, std::pair{12s, 5s}},
        {{"2147483647", "-2147483648"},
         std::pair{std::chrono::seconds(2147483647LL), std::chrono::seconds(-2147483648LL)}},
        {{"1"}, std::nullopt},
        {{"1", "2", "3"}, std::nullopt},
        {{"abc", "5"}, std::nullopt},
        {{"5", ""}, std::nullopt},
        {{"2147483648", "5"}, std::nullopt},
    };
    for (const auto& [args, expected] : cases) {
        std::vector<const char*> argv{"oska-session-service"};
        // The program name comes first, so an empty list gives argc 1 and {"30", "600"} gives argc
        // 3.
        argv.insert(argv.end(), args.begin(), args.end());
        const auto times = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        // Stops the test on a mismatch, because the comparisons below dereference expected
        // whenever times holds a value.
        ASSERT_EQ(times.has_value(), expected.has_value()) << args.size() << " arguments";
        if (times) {
            EXPECT_EQ(times->authenticTimeJitter, expected->first);
            EXPECT_EQ(times->dh0FreshnessTimeframe, expected->second);
        }
    }
}

TEST(LogUsage, WritesSixDebugRecordsInOrder) {
    hvl_logging::HVLLogging::InitLogging("TEST");
    oska_test::LogCapture logs;
    LogUsage();
    const std::vector<std::string> expected = {
        "OSKA Session Handler Service could not started invalid amount of arguments!",
        "Usage: ",
        "oska-session-service ",
        " No arguments, when authentic time jitter = default (120s), DH0 freshness timeframe = default (300s)",
        " or ",
        "oska-session-service <Authentic time jitter in sec> <DH0 freshness timeframe in sec>",
    };
    // Compares whole texts, so the spaces around " or " and at the end of "Usage: " count.
    EXPECT_EQ(logs.Texts(), expected);
    for (const auto& record : logs.Records()) EXPECT_EQ(record.level, hvl_logging::EHVLLogLevel::kDebug);
}

}  // namespace
}  // namespace oska::session_handler

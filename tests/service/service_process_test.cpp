#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oska_test/ChildProcess.h"
#include "oska_test/TempDir.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kUsageLines = {
    "DEBUG OSKA-SESSION OSKA Session Handler Service could not started invalid amount of arguments!",
    "DEBUG OSKA-SESSION Usage: ",
    "DEBUG OSKA-SESSION oska-session-service ",
    "DEBUG OSKA-SESSION  No arguments, when authentic time jitter = default (120s), DH0 freshness timeframe = default (300s)",
    "DEBUG OSKA-SESSION  or ",
    "DEBUG OSKA-SESSION oska-session-service <Authentic time jitter in sec> <DH0 freshness timeframe in sec>",
};

// The records of the log in order, each without its timestamp.
std::vector<std::string> RecordsWithoutTime(const std::string& log) {
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        const std::size_t space = line.find(' ');
        std::string record = space == std::string::npos ? line : line.substr(space + 1);
        // The level is padded to a fixed width; collapse that padding.
        const std::size_t levelEnd = record.find(' ');
        const std::size_t textStart = record.find_first_not_of(' ', levelEnd);
        if (levelEnd != std::string::npos && textStart != std::string::npos) {
            record = record.substr(0, levelEnd) + " " + record.substr(textStart);
        }
        records.push_back(record);
        start = end + 1;
    }
    return records;
}

TEST(ServiceProcess, WrongOrMalformedArgumentsLogTheUsageTextAndExitWithZero) {
    const std::vector<std::vector<std::string>> argumentSets = {
        {"1"},
        {"1", "2", "3"},
        {"abc", "5"},
        {"30", "x600"},
        {"2147483648", "5"},
        {"5", "-2147483649"},
    };
    for (const auto& args : argumentSets) {
        oska_test::TempDir dir;
        oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY, args, {{"OSKA_LOG_LEVEL", ""}, {"JOURNAL_STREAM", ""}},
                                         dir / "service.log"});
        ASSERT_EQ(service.WaitExitCode(10s), 0) << args.front();
        const auto records = RecordsWithoutTime(service.Log());
        const std::vector<std::string> expected = [] {
            std::vector<std::string> lines = {
                "INFO OSKA-SESSION OSKA Session Handler Service started!",
                "INFO OSKA-SESSION OSKA Session Handler version: 1.0.1-support-1.3.0",
            };
            lines.insert(lines.end(), kUsageLines.begin(), kUsageLines.end());
            return lines;
        }();
        EXPECT_EQ(records, expected) << service.Log();
    }
}

}  // namespace

/*
 * Checks the logging code from the bottom up: the entry that builds a text, the API object that
 * hands calls on to a backend, the Aralog functions that format a line and pick the level, and the
 * static facade. The facade tests create a LogCapture first, log, and then ask it what arrived.
 * What Configure sets stays in force after the call, so the test that changes it ends with an
 * empty table. Expected lines are spelled out in full, so a change of the format shows here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <map>

#include <cstdio>
#include <thread>
#include <vector>

#include "aralog/HVLLoggingAralogImpl.h"
#include "hvl_logging/HVLLogEntry.h"
#include "hvl_logging/HVLLogging.h"
#include "hvl_logging/HVLLoggingApi.h"
#include "oska_test/LogCapture.h"
#include "oska_test/TestEnvironment.h"

namespace hvl_logging {
namespace {

using ::testing::_;
using ::testing::Return;

TEST(HVLLogEntryTest, AppendsNumbersInDecimalAndBytesAsNumbers) {
    HVLLogEntry entry;
    entry << static_cast<unsigned char>(7);
    EXPECT_EQ(entry.Get(), "7");

    HVLLogEntry mixed("p: ");
    // An unsigned char counts as a number, so 65 gives "65" and not "A". The smallest int is
    // spelled -2147483647 - 1 because 2147483648 does not fit an int; the minus binds tighter than
    // <<, so the subtraction is done before the value is streamed.
    mixed << -42L << " " << static_cast<unsigned char>(65) << " " << 0u << " " << static_cast<unsigned short>(65535)
          << " " << -2147483647 - 1;
    EXPECT_EQ(mixed.Get(), "p: -42 65 0 65535 -2147483648");

    // Clear also drops the "p: " that the constructor put in.
    mixed.Clear();
    EXPECT_EQ(mixed.Get(), "");
}

// Every number gets its own 0x and no separator follows it: 5 becomes 0x5, not 0x05, and 171 = 10
// * 16 + 11 becomes 0xab.
TEST(HVLLogEntryTest, InsertAsHexHasNoLeadingZeros) {
    HVLLogEntry entry;
    entry.insertAsHex(0).insertAsHex(5).insertAsHex(171).insertAsHex(255);
    EXPECT_EQ(entry.Get(), "0x00x50xab0xff");
}

class MockBackend : public HVLLoggingIf {
public:
    MOCK_METHOD(void, InitLogging, (const std::string&, EHVLLogLevel), (override));
    MOCK_METHOD(bool, IsLoggingEnabled, (EHVLLogLevel), (override));
    MOCK_METHOD(void, LogFatal, (const std::string&), (override));
    MOCK_METHOD(void, LogError, (const std::string&), (override));
    MOCK_METHOD(void, LogWarning, (const std::string&), (override));
    MOCK_METHOD(void, LogInfo, (const std::string&), (override));
    MOCK_METHOD(void, LogDebug, (const std::string&), (override));
    MOCK_METHOD(void, LogVerbose, (const std::string&), (override));
    MOCK_METHOD(void, CreateLogger, (const std::string&), (override));
};

TEST(HVLLoggingApiTest, ForwardsEveryOperationUnchanged) {
    auto backend = std::make_unique<MockBackend>();
    // The expectations are set before the mock is moved away; gmock checks them when the mock is
    // destroyed.
    EXPECT_CALL(*backend, InitLogging("CTX", EHVLLogLevel::kWarning));
    EXPECT_CALL(*backend, IsLoggingEnabled(EHVLLogLevel::kDebug)).WillOnce(Return(false));
    EXPECT_CALL(*backend, LogError("boom"));
    EXPECT_CALL(*backend, CreateLogger("named"));
    HVLLoggingApi api(std::move(backend));
    api.InitLogging("CTX", EHVLLogLevel::kWarning);
    EXPECT_FALSE(api.IsLoggingEnabled(EHVLLogLevel::kDebug));
    api.LogError("boom");
    api.CreateLogger("named");
}

TEST(AralogTest, FormatsOneLinePerRecordWithUtcMillisAndJournalPrefix) {
    // 2023-11-14T22:13:20.042Z
    std::string plain = aralog::FormatLine(1700000000042LL, EHVLLogLevel::kInfo, "OSKA-SESSION", "hello", false);
    // The level name is padded to five characters, hence two spaces after INFO. The last three
    // digits of the input, 042, are the milliseconds and keep their leading zero.
    EXPECT_EQ(plain, "2023-11-14T22:13:20.042Z INFO  OSKA-SESSION hello");
    // The time up to the seconds is kept between records: a later second is formatted anew.
    EXPECT_EQ(aralog::FormatLine(1700000000999LL, EHVLLogLevel::kInfo, "C", "b", false),
              "2023-11-14T22:13:20.999Z INFO  C b");
    EXPECT_EQ(aralog::FormatLine(1700000001007LL, EHVLLogLevel::kInfo, "C", "c", false),
              "2023-11-14T22:13:21.007Z INFO  C c");
    // The journal stamps each line itself.
    std::string journal = aralog::FormatLine(1700000000042LL, EHVLLogLevel::kError, "C", "x\ny", true);
    // The journal form starts with the syslog severity, 3 for an error, and has no timestamp. The
    // line break inside the text is escaped, so one record cannot turn into two lines.
    EXPECT_EQ(journal, "<3>ERROR C x\\x0ay");
    // Raw bytes in a text (a payload logged as text) are escaped, never written as they are.
    EXPECT_EQ(aralog::FormatLine(0, EHVLLogLevel::kInfo, "C", std::string("a\0\x7f\xff\t", 5), false),
              "1970-01-01T00:00:00.000Z INFO  C a\\x00\\x7f\\xff\\x09");
    EXPECT_EQ(aralog::FormatLine(0, EHVLLogLevel::kDebug, "C", "", true).substr(0, 3), "<7>");
    EXPECT_EQ(aralog::FormatLine(0, EHVLLogLevel::kWarning, "C", "", true).substr(0, 3), "<4>");
}

// Only the stream that JOURNAL_STREAM names is the journal: a variable inherited by a
// process whose standard error goes to a file keeps the timestamps.
TEST(AralogTest, JournalStreamMustMatchDeviceAndInode) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = ::fileno(file);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    // JOURNAL_STREAM has the form device:inode, both in decimal.
    const std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    EXPECT_TRUE(aralog::IsJournalStream(own.c_str(), fd));
    const std::string otherInode = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
    // The first value has the right device but another inode. The others are malformed: empty, one
    // number missing, no digits, or a third part.
    for (const char* value : {otherInode.c_str(), "", "8:", ":5", "x:y", "12:34:56"}) {
        EXPECT_FALSE(aralog::IsJournalStream(value, fd)) << value;
    }
    // Null is what getenv returns for a variable that is not set.
    EXPECT_FALSE(aralog::IsJournalStream(nullptr, fd));
    std::fclose(file);
}

TEST(AralogTest, ParsesOperatorLevels) {
    // Levels run from 0 to 6, given as a name or a digit; -1 means that the text is no level, as
    // for "7".
    EXPECT_EQ(aralog::ParseLevel("verbose"), 6);
    EXPECT_EQ(aralog::ParseLevel("DEBUG"), 5);
    EXPECT_EQ(aralog::ParseLevel("warn"), 3);
    EXPECT_EQ(aralog::ParseLevel("off"), 0);
    EXPECT_EQ(aralog::ParseLevel("2"), 2);
    EXPECT_EQ(aralog::ParseLevel("loud"), -1);
    EXPECT_EQ(aralog::ParseLevel("7"), -1);
}

TEST(AralogTest, ThresholdFromInitAppliesAndTheOperatorsLevelOverridesIt) {
    const auto configure = [](std::map<std::string, std::string> settings) {
        aralog::Configure(aralog::LogSettings::Read(oska_test::SettingsTable(std::move(settings))));
    };
    configure({});
    HVLLoggingAralogImpl impl;
    impl.InitLogging("C", EHVLLogLevel::kInfo);
    EXPECT_TRUE(impl.IsLoggingEnabled(EHVLLogLevel::kInfo));
    EXPECT_FALSE(impl.IsLoggingEnabled(EHVLLogLevel::kDebug));

    configure({{"OSKA_LOG_LEVEL", "verbose"}});
    impl.InitLogging("C", EHVLLogLevel::kInfo);
    EXPECT_TRUE(impl.IsLoggingEnabled(EHVLLogLevel::kVerbose));
    // A text that is no level is ignored, so the kError given to InitLogging decides and warnings
    // are off.
    configure({{"OSKA_LOG_LEVEL", "nonsense"}});
    impl.InitLogging("C", EHVLLogLevel::kError);
    EXPECT_FALSE(impl.IsLoggingEnabled(EHVLLogLevel::kWarning));
    // Puts the settings back, because later tests in this process would otherwise run with them.
    configure({});
}

TEST(HVLLoggingTest, FacadeWritesOnlyEnabledLevelsAndDefaultsToDebug) {
    oska_test::LogCapture capture;
    HVLLogging::InitLogging("TEST");
    HVLLogging::LogDebug("shown");
    HVLLogging::LogVerbose(HVLLogEntry("hidden ") << 1);
    HVLLogging::LogError(HVLLogEntry("err ") << 2);
    EXPECT_TRUE(capture.Contains("shown"));
    EXPECT_FALSE(capture.Contains("hidden"));
    EXPECT_TRUE(capture.Contains("err 2", EHVLLogLevel::kError));
}

TEST(HVLLoggingTest, ConcurrentRecordsStayWhole) {
    oska_test::LogCapture capture;
    HVLLogging::InitLogging("TEST");
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) HVLLogging::LogInfo(HVLLogEntry("thread ") << t << " record " << i);
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads with 200 records make 800; a lost record would lower the count.
    EXPECT_EQ(capture.Count("thread "), 800u);
    EXPECT_TRUE(capture.Contains("thread 3 record 199"));
}

}  // namespace
}  // namespace hvl_logging

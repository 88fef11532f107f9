/*
 * Writes small settings files into a temporary directory, reads them into a map and checks the
 * map, the return value and the log. The return value is the number of lines read, or -1 on
 * failure. The map passed in selects the mode: an empty one collects every key, while one with
 * entries has just those keys filled in. The modes also differ on a bad line, since collecting
 * keeps the earlier keys and filling in changes nothing.
 */
#include "ini_file_reader/IniFileReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "oska_test/LogCapture.h"
#include "oska_test/TempDir.h"

namespace ini_file_reader {
namespace {

using Map = IniFileReaderIf::Map;
using hvl_logging::EHVLLogLevel;

class IniFileReader_test : public ::testing::Test {
protected:
    // Uses the same file name each time, so a second call in a test replaces the first file. The
    // returned path is the text expected in log records.
    std::string Write(const std::string& content) {
        const auto path = dir_ / "settings.ini";
        oska_test::WriteFile(path, content);
        return path.string();
    }

    // Copies into an ordered map, so that comparisons and failure output do not depend on the
    // order of Map.
    static std::map<std::string, std::string> Sorted(const Map& map) { return {map.begin(), map.end()}; }

    oska_test::LogCapture log_;
    oska_test::TempDir dir_;
    IniFileReader sut_;
};

// The name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. The line count includes skipped lines.
struct CollectCase {
    const char* name;
    std::string content;
    bool removeWhitespace;
    int lines;
    std::map<std::string, std::string> expected;
};

// Adds the parameter to the plain fixture, whose own tests still run once and not per case.
class IniFileReaderCollect_test : public IniFileReader_test, public ::testing::WithParamInterface<CollectCase> {};

TEST_P(IniFileReaderCollect_test, CollectsEveryKeyOfTheFile) {
    const auto& param = GetParam();
    auto map = std::make_shared<Map>();

    const int lines = sut_.ReadIniFile(Write(param.content), map, param.removeWhitespace);

    EXPECT_EQ(lines, param.lines);
    EXPECT_EQ(Sorted(*map), param.expected);
}

// A line splits at its first equals sign, so "key=a=b" gives the value "a=b". Without whitespace
// removal, "  #x = 1" does not start with a hash and yields the key "  #x " and the value " 1".
// Section names do not qualify keys: k under [other] is the same k as before it, and the first
// value stays.
INSTANTIATE_TEST_SUITE_P(
    Lines, IniFileReaderCollect_test,
    ::testing::Values(
        CollectCase{"WhitespaceRemovedEverywhere",
                    "key = some value\n\t a b = c d \r\n",
                    true,
                    2,
                    {{"key", "somevalue"}, {"ab", "cd"}}},
        CollectCase{"CommentsSectionsAndEmptyLinesAreCountedButSkipped",
                    "# note\n  # indented note\n[section]\n\n   \nx=1\n",
                    true,
                    6,
                    {{"x", "1"}}},
        CollectCase{"WithoutRemovalIndentedHashIsAKey", "  #x = 1\n[s]\n", false, 2, {{"  #x ", " 1"}}},
        CollectCase{
            "ValueKeepsFurtherEqualsAndMayBeEmpty", "key=a=b\nempty=\n", true, 2, {{"key", "a=b"}, {"empty", ""}}},
        CollectCase{"FirstOccurrenceOfAKeyWins", "k=first\n[other]\nk=second\n", true, 3, {{"k", "first"}}},
        CollectCase{"LastLineWithoutLineFeedIsRead", "a=1\nb=2", true, 2, {{"a", "1"}, {"b", "2"}}},
        CollectCase{"LineWithoutEqualsIsSkipped", "novalue\nz=9\n", true, 2, {{"z", "9"}}},
        CollectCase{"EmptyFile", "", true, 0, {}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// The line is skipped with a warning and reading goes on, so the call still succeeds. The empty
// second line counts, which makes the reported number 3.
TEST_F(IniFileReader_test, LineWithoutEqualsIsReportedWithFileAndLineNumber) {
    auto map = std::make_shared<Map>();
    const auto path = Write("a=1\n\njust text\n");

    EXPECT_EQ(sut_.ReadIniFile(path, map), 3);

    EXPECT_TRUE(log_.Contains("IniFileReader: No \"=\" in line 3 of file " + path, EHVLLogLevel::kWarning));
    EXPECT_TRUE(log_.ContainsExactly("IniFileReader: Settings read from file " + path));
}

TEST_F(IniFileReader_test, AcceptsALineOf2000CharactersAndRejectsOneMore) {
    auto map = std::make_shared<Map>();
    // Two characters for "k=" and 1998 for the value make exactly 2000; the line feed does not
    // count towards the limit.
    const std::string longest = "k=" + std::string(1998, 'v');
    ASSERT_EQ(sut_.ReadIniFile(Write(longest + "\n"), map), 1);
    EXPECT_EQ((*map)["k"].size(), 1998u);

    auto collected = std::make_shared<Map>();
    const auto path = Write("before=1\n" + longest + "v\nafter=2\n");
    EXPECT_EQ(sut_.ReadIniFile(path, collected), -1);

    // The cause must be logged directly before the record that names the file, hence the index
    // plus one.
    const long tooLong = log_.IndexOf("IniFileReader: Incorrect format. Line too long.");
    ASSERT_GE(tooLong, 0);
    EXPECT_EQ(log_.IndexOf("IniFileReader: Error reading file " + path, tooLong), tooLong + 1);
    // Collecting mode keeps what came before the bad line.
    EXPECT_EQ(Sorted(*collected), (std::map<std::string, std::string>{{"before", "1"}}));
}

// Comment lines are checked for bytes above 0x7F before they are skipped, so 0xE4 fails the read
// although no key or value contains it.
TEST_F(IniFileReader_test, ANonAsciiByteInACommentFailsTheWholeFile) {
    auto map = std::make_shared<Map>();
    const auto path = Write("a=1\n# caf\xE4\nb=2\n");

    EXPECT_EQ(sut_.ReadIniFile(path, map), -1);

    EXPECT_TRUE(log_.ContainsExactly("IniFileReader: Incorrect format. Non-ASCII character in file."));
    EXPECT_TRUE(log_.ContainsExactly("IniFileReader: Error reading file " + path));
    EXPECT_FALSE(log_.Contains("Settings read from file"));
}

// The key z is not in the map and is dropped, yet its line counts towards the 2. The key x is
// missing from the file and keeps its empty value.
TEST_F(IniFileReader_test, FillInModeReplacesOnlyListedKeys) {
    auto map = std::make_shared<Map>(Map{{"x", ""}, {"y", ""}});

    EXPECT_EQ(sut_.ReadIniFile(Write("y=2\nz=3\n"), map), 2);

    EXPECT_EQ(Sorted(*map), (std::map<std::string, std::string>{{"x", ""}, {"y", "2"}}));
}

// The valid "x=1" comes before the bad byte, so a reader that wrote each value straight into the
// map would fail here.
TEST_F(IniFileReader_test, FillInModeLeavesTheMapUntouchedOnAnError) {
    auto map = std::make_shared<Map>(Map{{"x", "default"}});

    EXPECT_EQ(sut_.ReadIniFile(Write("x=1\n\x80\n"), map), -1);

    EXPECT_EQ((*map)["x"], "default");
}

// The error is the errno value whose strerror text has to appear in the log.
struct UnreadableCase {
    const char* name;
    const char* relativePath;
    int error;
};

class IniFileReaderUnreadable_test : public IniFileReader_test, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(IniFileReaderUnreadable_test, ReportsTheSystemErrorAndLeavesTheMapUnchanged) {
    auto map = std::make_shared<Map>(Map{{"x", "default"}});
    const std::string path = (dir_ / GetParam().relativePath).string();

    EXPECT_EQ(sut_.ReadIniFile(path, map), -1);

    // On failure the test prints all captured records, since the system's wording is part of the
    // comparison.
    EXPECT_TRUE(
        log_.ContainsExactly("IniFileReader: Reading file " + path + " failed: " + std::strerror(GetParam().error)))
        << ::testing::PrintToString(log_.Texts());
    EXPECT_EQ((*map)["x"], "default");
    EXPECT_EQ(map->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, IniFileReaderUnreadable_test,
                         ::testing::Values(UnreadableCase{"Missing", "missing.ini", ENOENT},
                                           // Opening a directory succeeds; reading it must not
                                           // pass for an empty file.
                                           UnreadableCase{"Directory", "", EISDIR}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace
}  // namespace ini_file_reader

/*
 * Turns the argument vector into an early exit status, a pair of time values or a refusal.
 * AnswerOptionRequest reacts only to option words and lets numbers pass; ParseCommandLine decides
 * by the argument count and has ParseSeconds read each value; LogUsage puts the syntax in the log.
 * Nothing is kept between calls.
 */
#include "service/CommandLine.h"

#include <limits>

#include "hvl_logging/HVLLogging.h"
#include "oska/Version.h"

namespace oska::session_handler {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {

// Used in the printed texts only. The values in effect are the member initialisers of
// CommandLineTimes, so a change there must be repeated here.
constexpr int kDefaultJitterSeconds = 120;
constexpr int kDefaultFreshnessSeconds = 300;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int32_t> ParseSeconds(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    bool negative = false;
    // Takes one sign at most: in "+-5" the '-' is left over and the digit test below refuses it.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos >= text.size() || !IsDigit(text[pos])) return std::nullopt;

    // Accumulated as a magnitude; the bound allows the one extra negative value.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
        magnitude = magnitude * 10 + (text[pos] - '0');
        // Tested after each digit, so the magnitude stays far inside 64 bits however long the text
        // is. "2147483648" is refused, "-2147483648" passes.
        if (magnitude > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<CommandLineTimes> ParseCommandLine(int argc, const char* const* argv) {
    // argc counts the program name too: 1 means no arguments, 3 means two values.
    if (argc == 1) return CommandLineTimes{};
    if (argc != 3) return std::nullopt;
    const auto jitter = ParseSeconds(argv[1]);
    const auto freshness = ParseSeconds(argv[2]);
    if (!jitter || !freshness) return std::nullopt;
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    // The product is computed in 64 bits; the largest, 2147483647 s, gives about 2.1e18 ns and
    // still fits.
    return CommandLineTimes{std::chrono::nanoseconds(*jitter * kNanosPerSecond),
                            std::chrono::nanoseconds(*freshness * kNanosPerSecond)};
}

std::optional<int> AnswerOptionRequest(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    constexpr int kExitUsage = 2;
    // The first option found decides: "5 --version" prints the version. A value such as "-5" has a
    // single dash and passes through.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out << "Usage: oska-session-service [<authentic time jitter s> <DH0 freshness timeframe s>]\n"
                   "Agrees and keeps end-to-end key material with the backend; runs until SIGTERM.\n"
                   "Without arguments the jitter is "
                << kDefaultJitterSeconds << " s and the DH0 freshness timeframe " << kDefaultFreshnessSeconds
                << " s.\nSettings come from the environment (OSKA_*); see oska-session-service(8).\n"
                   "  --help     this text\n"
                   "  --version  the release\n";
            return 0;
        }
        if (arg == "--version") {
            out << oska::VersionLine("oska-session-service");
            return 0;
        }
        if (arg.starts_with("--")) {
            err << "oska-session-service: unknown option '" << arg << "' (see --help)\n";
            return kExitUsage;
        }
    }
    return std::nullopt;
}

void LogUsage() {
    HVLLogging::LogDebug("OSKA Session Handler Service could not started invalid amount of arguments!");
    HVLLogging::LogDebug("Usage: ");
    HVLLogging::LogDebug("oska-session-service ");
    HVLLogging::LogDebug(HVLLogEntry(" No arguments, when authentic time jitter = default (")
                         << kDefaultJitterSeconds << "s), DH0 freshness timeframe = default ("
                         << kDefaultFreshnessSeconds << "s)");
    HVLLogging::LogDebug(" or ");
    HVLLogging::LogDebug("oska-session-service <Authentic time jitter in sec> <DH0 freshness timeframe in sec>");
}

}  // namespace oska::session_handler

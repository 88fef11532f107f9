#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace oska::session_handler {

// The two optional time values of the command line.
struct CommandLineTimes {
    std::chrono::nanoseconds authenticTimeJitter{std::chrono::seconds(120)};
    std::chrono::nanoseconds dh0FreshnessTimeframe{std::chrono::seconds(300)};
};

// No arguments: the defaults; two arguments: both values in seconds. Empty for any other
// count and for an argument ParseSeconds refuses; the caller then logs the usage text.
std::optional<CommandLineTimes> ParseCommandLine(int argc, const char* const* argv);

// A signed 32-bit decimal number: leading white space and one sign are skipped, at least
// one digit is required and reading stops at the first character that is not a digit
// ("12abc" is 12). Empty without a digit or when the value does not fit 32 bits.
std::optional<std::int32_t> ParseSeconds(std::string_view text);

// Requests answered without starting the service: "--help" ("-h") and "--version" print to
// `out` and give exit status 0; any other argument that starts with "--" is an unknown option:
// a message on `err` and exit status 2. Empty when the service should start (numbers, even
// negative ones, are values, not options).
std::optional<int> AnswerOptionRequest(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The usage text: six Debug records.
void LogUsage();

}  // namespace oska::session_handler

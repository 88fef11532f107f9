#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "hvl_logging/EnumNames.h"
#include "oska_ports/TimeStamp.h"

namespace oska::session_handler {

// Why a DH0 was refused. The numbers are kept in the trust store (last_dh0_refusal) and read
// by oska-session-info: never renumber, only add.
enum class Dh0RefusalReason : std::uint8_t {
    kNotGenuine = 1,   // the container does not verify, or its signer is not a trusted backend agent
    kUncheckable = 2,  // the container could not be checked: no root certificate or store
    kTooNew = 3,       // container time at or beyond authentic time plus jitter
    kTooOld = 4,       // container time at least the freshness timeframe before authentic time
    kReplay = 5,       // not more than the freshness timeframe after the last accepted DH0
    kWipeFailed = 6,   // acceptable, but the trust store could not be wiped
    kWrongTopic = 7,   // delivered on another topic than the DH0 topic
};

// "too-old": a stable token for scripts; "unknown" for a number this build does not know.
constexpr const char* Dh0RefusalName(Dh0RefusalReason reason) {
    using R = Dh0RefusalReason;
    constexpr hvl_logging::EnumName<R> kNames[] = {{R::kNotGenuine, "not-genuine"}, {R::kUncheckable, "uncheckable"},
                                                   {R::kTooNew, "too-new"},         {R::kTooOld, "too-old"},
                                                   {R::kReplay, "replay"},          {R::kWipeFailed, "wipe-failed"},
                                                   {R::kWrongTopic, "wrong-topic"}};
    return hvl_logging::NameOf(reason, kNames, "unknown");
}

// "too old": the reason in an operator's words (the refusal's detail says what exactly).
constexpr const char* Dh0RefusalText(Dh0RefusalReason reason) {
    using R = Dh0RefusalReason;
    constexpr hvl_logging::EnumName<R> kWords[] = {{R::kNotGenuine, "not genuine"},
                                                   {R::kUncheckable, "cannot be checked"},
                                                   {R::kTooNew, "too new"},
                                                   {R::kTooOld, "too old"},
                                                   {R::kReplay, "replay"},
                                                   {R::kWipeFailed, "wipe failed"},
                                                   {R::kWrongTopic, "not on the DH0 topic"}};
    return hvl_logging::NameOf(reason, kWords, "unknown reason");
}

// One refusal: why, when by authentic time, and the numbers behind it for the log.
struct Dh0Refusal {
    Dh0RefusalReason reason = Dh0RefusalReason::kNotGenuine;
    TimeStamp at;
    std::string detail;  // for example "container time ..., authentic time ..."; may be empty
};

// "too old (container time ..., ...)": the words and, when there is one, the detail.
inline std::string Describe(const Dh0Refusal& refusal) {
    std::string text = Dh0RefusalText(refusal.reason);
    if (!refusal.detail.empty()) {
        text += " (" + refusal.detail + ")";
    }
    return text;
}

// The trust-store form of a refusal: format 1, the reason number, the authentic time in
// nanoseconds (64 bits, big endian). The detail is not kept.
inline constexpr std::size_t kDh0RefusalRecordSize = 10;
using Dh0RefusalRecord = std::array<unsigned char, kDh0RefusalRecordSize>;

inline Dh0RefusalRecord EncodeDh0Refusal(Dh0RefusalReason reason, TimeStamp at) {
    Dh0RefusalRecord record{};
    record[0] = 1;
    record[1] = static_cast<unsigned char>(reason);
    const auto time = static_cast<std::uint64_t>(at.SinceEpoch().count());
    for (std::size_t i = 0; i < 8; ++i) {
        record[2 + i] = static_cast<unsigned char>(time >> (8 * (7 - i)));
    }
    return record;
}

// Empty for a record of another size or format; an unknown reason number is kept (its name
// reads "unknown").
inline std::optional<Dh0Refusal> DecodeDh0Refusal(std::span<const unsigned char> record) {
    if (record.size() != kDh0RefusalRecordSize || record[0] != 1) {
        return std::nullopt;
    }
    std::uint64_t time = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        time = (time << 8) | record[2 + i];
    }
    return Dh0Refusal{static_cast<Dh0RefusalReason>(record[1]),
                      TimeStamp(std::chrono::nanoseconds(static_cast<std::int64_t>(time))),
                      {}};
}

}  // namespace oska::session_handler

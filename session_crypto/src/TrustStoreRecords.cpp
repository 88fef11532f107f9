/*
 * Keeps a three-byte record per master session in a trust store, and builds and parses the names
 * under which keys are stored. Each store function loads the whole record, changes its own bytes
 * and writes it all back, so the other fields survive. The read functions map a missing record or
 * an unknown value to "none" or "not confirmed". The parsers accept exactly the names that the
 * Make functions produce, which they check by rebuilding the name.
 */
#include "session_crypto/TrustStoreRecords.h"

#include <array>
#include <charconv>
#include <string_view>

namespace oska::common {
namespace {

using dornek::sec::crypto::CryptoBuffer;
using dornek::sec::crypto::CryptoResultCode;

// LoadRecord treats a record of any other length as missing, so changing this size makes records
// already stored read as zeros. The offsets below must stay smaller than it.
constexpr std::size_t kRecordSize = 3;
constexpr std::size_t kAuthOffset = 0;
constexpr std::size_t kAuthConfOffset = 1;
constexpr std::size_t kConfirmationOffset = 2;
constexpr unsigned char kConfirmed = 1;

// The record of the master session, or three zero bytes when it is missing, unreadable or
// not exactly three bytes long.
CryptoBuffer LoadRecord(ITrustStore& store, std::uint32_t masterSessionId) {
    auto loaded = store.loadRecord(masterSessionId);
    // The error is tested first so that getObject is called only on a successful result. Callers
    // index the returned buffer without a check and rely on it having the full size.
    if (loaded.isError() || loaded.getObject().size() != kRecordSize) {
        return CryptoBuffer(kRecordSize, 0);
    }
    return loaded.takeObject();
}

bool StoreRecord(ITrustStore& store, std::uint32_t masterSessionId, const CryptoBuffer& record) {
    return store.storeRecord(masterSessionId, record) == CryptoResultCode::kSuccess;
}

// A decimal number at the start of `text`; `text` is advanced past it.
std::optional<std::uint32_t> TakeNumber(std::string_view& text) {
    std::uint32_t value = 0;
    // from_chars accepts no leading space or sign and reports an error for a value beyond 32 bits,
    // in which case `text` stays as it was. It does accept leading zeros, which the callers must
    // rule out.
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(rest - text.data()));
    return value;
}

}  // namespace

std::string MakeSharedSecretName(std::uint32_t masterSessionId) {
    return "shared_secret_" + std::to_string(masterSessionId);
}

// For example, 12, 7 and "enc" give "session_12_7_enc".
std::string MakeSessionKeyName(std::uint32_t masterSessionId, std::uint32_t sessionId, const std::string& suffix) {
    return "session_" + std::to_string(masterSessionId) + "_" + std::to_string(sessionId) + "_" + suffix;
}

std::optional<std::uint32_t> ParseSharedSecretName(const std::string& name) {
    constexpr std::string_view kPrefix = "shared_secret_";
    std::string_view text = name;
    if (!text.starts_with(kPrefix)) {
        return std::nullopt;
    }
    text.remove_prefix(kPrefix.size());
    const auto id = TakeNumber(text);
    // Rebuilding the name refuses leading zeros and trailing text: "shared_secret_007" yields 7,
    // which rebuilds to "shared_secret_7" and does not match.
    return id && MakeSharedSecretName(*id) == name ? id : std::nullopt;
}

std::optional<SessionKeyName> ParseSessionKeyName(const std::string& name) {
    constexpr std::string_view kPrefix = "session_";
    std::string_view text = name;
    if (!text.starts_with(kPrefix)) {
        return std::nullopt;
    }
    text.remove_prefix(kPrefix.size());
    const auto masterSessionId = TakeNumber(text);
    if (!masterSessionId || !text.starts_with('_')) {
        return std::nullopt;
    }
    text.remove_prefix(1);
    const auto sessionId = TakeNumber(text);
    // A size below 2 means that nothing follows the underscore, so an empty suffix is refused.
    if (!sessionId || !text.starts_with('_') || text.size() < 2) {
        return std::nullopt;
    }
    // The suffix is all the remaining text and may contain underscores itself: "session_12_7_a_b"
    // gives 12, 7 and "a_b".
    SessionKeyName parsed{*masterSessionId, *sessionId, std::string(text.substr(1))};
    if (MakeSessionKeyName(parsed.masterSessionId, parsed.sessionId, parsed.suffix) != name) {
        return std::nullopt;
    }
    return parsed;
}

bool StoreAuthAndConfBlob(ITrustStore& store, std::uint32_t masterSessionId, AuthenticationAlgorithm auth,
                          AuthenticationAndCipheringAlgorithm authConf) {
    auto record = LoadRecord(store, masterSessionId);
    // Only the two algorithm bytes change; a confirmation already stored in the third byte is
    // kept.
    record[kAuthOffset] = static_cast<unsigned char>(auth);
    record[kAuthConfOffset] = static_cast<unsigned char>(authConf);
    return StoreRecord(store, masterSessionId, record);
}

bool StoreSecretConfirmationBlob(ITrustStore& store, std::uint32_t masterSessionId) {
    auto record = LoadRecord(store, masterSessionId);
    // If no usable record existed, the algorithm bytes are written as zero and later read back as
    // "none".
    record[kConfirmationOffset] = kConfirmed;
    return StoreRecord(store, masterSessionId, record);
}

AuthenticationAlgorithm ReadAuthenticationAlgo(ITrustStore& store, std::uint32_t masterSessionId) {
    const auto value = LoadRecord(store, masterSessionId)[kAuthOffset];
    // Checked before the cast so that a stored byte outside 1 and 2, such as 3, becomes eAuthNone
    // and not an enum value without a meaning here.
    return value == 1 || value == 2 ? static_cast<AuthenticationAlgorithm>(value) : AuthenticationAlgorithm::eAuthNone;
}

AuthenticationAndCipheringAlgorithm ReadConfidentialityAlgo(ITrustStore& store, std::uint32_t masterSessionId) {
    const auto value = LoadRecord(store, masterSessionId)[kAuthConfOffset];
    // Same check as for the authentication algorithm, but here 3 is valid as well.
    return value >= 1 && value <= 3 ? static_cast<AuthenticationAndCipheringAlgorithm>(value)
                                    : AuthenticationAndCipheringAlgorithm::eAuthConfNone;
}

bool ReadSecretConfirmationBlob(ITrustStore& store, std::uint32_t masterSessionId) {
    // Only the exact value 1 counts, so a missing record, read as zeros, is not confirmed.
    return LoadRecord(store, masterSessionId)[kConfirmationOffset] == kConfirmed;
}

}  // namespace oska::common

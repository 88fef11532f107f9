#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_ports/Algorithms.h"

// Names of the keys of a master session and its 3-byte record in the trust store:
// byte 0 authentication algorithm, byte 1 authentication-and-ciphering algorithm,
// byte 2 confirmation flag (1 = confirmed). A missing record or one of another length
// reads as three zero bytes.
namespace oska::common {

using dornek::sec::crypto::ITrustStore;

// Properties of the store, which a wipe keeps: the container time of the last accepted DH0
// (nanoseconds since the epoch, 8 bytes big endian) and the last refused DH0 (the message
// factory's record of it).
inline constexpr const char* kLastDh0TimeProperty = "last_dh0_time";
inline constexpr const char* kLastDh0RefusalProperty = "last_dh0_refusal";

// "shared_secret_" followed by the id in decimal.
std::string MakeSharedSecretName(std::uint32_t masterSessionId);
// "session_<m>_<s>_<suffix>"; session 0 with suffix "Mac" names the key-confirmation MAC key.
std::string MakeSessionKeyName(std::uint32_t masterSessionId, std::uint32_t sessionId, const std::string& suffix);

// The reverse of the two makers, for tools that list a store: only names that the makers
// produce exactly (decimal without leading zeros) are recognised.
std::optional<std::uint32_t> ParseSharedSecretName(const std::string& name);
struct SessionKeyName {
    std::uint32_t masterSessionId = 0;
    std::uint32_t sessionId = 0;
    std::string suffix;
};
std::optional<SessionKeyName> ParseSessionKeyName(const std::string& name);

[[nodiscard]] bool StoreAuthAndConfBlob(ITrustStore& store, std::uint32_t masterSessionId, AuthenticationAlgorithm auth,
                                        AuthenticationAndCipheringAlgorithm authConf);
[[nodiscard]] bool StoreSecretConfirmationBlob(ITrustStore& store, std::uint32_t masterSessionId);
AuthenticationAlgorithm ReadAuthenticationAlgo(ITrustStore& store, std::uint32_t masterSessionId);
AuthenticationAndCipheringAlgorithm ReadConfidentialityAlgo(ITrustStore& store, std::uint32_t masterSessionId);
[[nodiscard]] bool ReadSecretConfirmationBlob(ITrustStore& store, std::uint32_t masterSessionId);

}  // namespace oska::common

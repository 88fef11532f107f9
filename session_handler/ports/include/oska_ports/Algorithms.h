#pragma once

#include <cstdint>

namespace oska::common {

// Agreed authentication algorithm as stored in the master-session record: the wire value
// (AlgoAuth) plus one; 0 means none agreed.
enum class AuthenticationAlgorithm : std::uint8_t {
    eAuthNone = 0,
    eCmacAes256 = 1,
    eHmacSha256 = 2,
};

// Agreed authentication-and-ciphering algorithm: the wire value (AlgoAuthConf) plus one;
// 0 means none agreed.
enum class AuthenticationAndCipheringAlgorithm : std::uint8_t {
    eAuthConfNone = 0,
    eAes256Gcm = 1,
    eAes256CbcCmacAes256 = 2,
    eAes256CbcHmacSha256 = 3,
};

}  // namespace oska::common

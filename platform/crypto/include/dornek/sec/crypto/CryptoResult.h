#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "dornek/sec/crypto/ErrorOr.h"

namespace dornek::sec::crypto {

// Result of a crypto library call. 0 is success and 4 means "absent"; the other values
// tell callers and logs which kind of failure happened.
enum class [[nodiscard]] CryptoResultCode : std::uint8_t{
    kSuccess = 0,
    kInvalidArgument = 1,               // malformed name, id, length, type or peer key
    kCryptoFailure = 2,                 // OpenSSL refused an operation
    kStorageFailure = 3,                // file or database input/output failed
    kNotFound = 4,                      // key, record, certificate or trust store absent
    kNotSupported = 5,                  // unknown MAC or key pair type, operation on wrong store
    kIntegrityFailure = 6,              // a stored item failed authentication (tampered)
    kWrongKeyEncryptionKey = 7,         // the trust store was sealed under another key
    kUnsupportedSchemaVersion = 8,      // the database was written by a newer release
    kCorruptStore = 9,                  // the database file is damaged or not a trust store
    kInvalidState = 10,                 // e.g. no one-time key pair generated yet
    kKeyEncryptionKeyUnavailable = 11,  // the key-encryption key cannot be read or made
    kVerificationFailed = 12,           // a MAC tag did not match
};

// The number printed in logs (0 to 255).
inline unsigned int CodeNumber(CryptoResultCode code) { return static_cast<unsigned int>(code); }

struct CryptoError {
    CryptoResultCode code = CryptoResultCode::kCryptoFailure;
    std::string message;
};

// Either an error (code and message) or an object.
template <typename T>
using ErrorOrObjectResult = ErrorOr<CryptoError, T>;

// Success, or an error (code and message), for a call that returns no object. The layer's
// own calls return this or ErrorOrObjectResult; the public interfaces below return the
// bare code where their shape is fixed, and the layer logs the message there.
class [[nodiscard]] CryptoStatus {
public:
    CryptoStatus() = default;                                      // success
    CryptoStatus(CryptoError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    static CryptoStatus Error(CryptoResultCode code, std::string message) {
        return CryptoStatus(CryptoError{code, std::move(message)});
    }

    bool isError() const { return error_.has_value(); }
    const CryptoError& getError() const { return *error_; }
    CryptoResultCode getCode() const { return error_ ? error_->code : CryptoResultCode::kSuccess; }

private:
    std::optional<CryptoError> error_;
};

}  // namespace dornek::sec::crypto

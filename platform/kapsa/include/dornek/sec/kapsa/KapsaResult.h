#pragma once

#include <cstdint>
#include <string>

#include "dornek/sec/crypto/ErrorOr.h"

namespace dornek::sec::kapsa {

// Result codes of the signed-container library. The numbers are part of the library's
// contract: callers group them into their own categories, so a code never changes meaning.
// Grouping used by the service: 1, 7-11, 20, 21 usage, set-up and internal problems;
// 2-4, 12-18 malformed or not authentic container; 5, 6, 19 signer not trusted; 22, 23
// revocation of the signer's chain not known.
enum class [[nodiscard]] KAPSAResultCode : std::uint32_t{
    eOk = 0,
    eInvalidArgument = 1,          // empty, oversized or otherwise unusable input
    eMalformedContainer = 2,       // not DER, not CMS, or bytes after the structure
    eUnsupportedContentType = 3,   // not SignedData, or content type other than id-data
    eMissingContent = 4,           // detached signature: no encapsulated payload
    eSignerRevoked = 5,            // a certificate of the signer's chain is revoked
    eSignerNotValidNow = 6,        // a certificate of the chain is expired or not yet valid
    eKeyNotAvailable = 7,          // signing key missing or unusable
    eCertificateNotAvailable = 8,  // signer, chain or root certificate missing or unusable
    eUnsupportedAlgorithm = 9,     // signature algorithm type or digest not supported
    eEncodingFailed = 10,          // building or signing the container failed
    eInternalError = 11,           // the underlying crypto library failed unexpectedly
    eSignatureInvalid = 12,        // the signature does not verify with the signer's key
    eSignerNotFound = 13,          // no signer certificate in the container for the signer
    eSignerCountInvalid = 14,      // not exactly one signer
    eDigestMismatch = 15,          // payload does not match the signed message digest
    eSigningTimeMissing = 16,      // no usable signingTime attribute
    eAttributeInvalid = 17,        // a header attribute is malformed or repeated
    eUnexpectedStructure = 18,     // SignedData fields the profile does not allow
    eSignerNotTrusted = 19,        // no chain to the root, or required usage missing
    eUnsupportedUseCase = 20,      // path use case unknown to the library
    eStoreNotAvailable = 21,       // ZEPH store or trust store unusable
    eRevocationUnknown = 22,       // no revocation list of a certificate's issuer (strict policy)
    eRevocationListUnusable = 23,  // a revocation list is present but cannot be used (any policy)
};

inline std::uint32_t ToNumber(KAPSAResultCode code) { return static_cast<std::uint32_t>(code); }

struct KapsaError {
    KAPSAResultCode code{KAPSAResultCode::eInternalError};
    std::string message;
};

// Either an error (code and message) or an object.
template <typename T>
using KapsaResult = crypto::ErrorOr<KapsaError, T>;

}  // namespace dornek::sec::kapsa

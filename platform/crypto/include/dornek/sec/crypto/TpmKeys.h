#pragma once

// Private keys held by a TPM 2.0 and used through OpenSSL's tpm2 provider, never exported:
// what names them (this header, free of OpenSSL types, for the composition root) and the
// loader (TpmKeyLoader.h, for the layers that sign with them).

#include <optional>
#include <string>

namespace dornek::sec::crypto {

// Where one TPM-held key is: the TPM connection and the key within it.
struct TpmKeyLocation {
    // The TSS transmission interface, as tpm2-tools and the provider write it, e.g.
    // "device:/dev/tpmrm0" or "swtpm:path=/run/swtpm/sock".
    std::string tcti;
    // "handle:0x81000001" (a persistent handle, 0x81000000 to 0x81FFFFFF) or the absolute
    // path of a TSS2 key file ("-----BEGIN TSS2 PRIVATE KEY-----"), which holds the key only
    // wrapped by the TPM.
    std::string key;
};

inline constexpr const char* kTpmTctiVariable = "OSKA_TPM_TCTI";
inline constexpr const char* kEcuTpmKeyVariable = "OSKA_ECU_TPM_KEY";
// An RSA key of the TPM that unwraps the trust store's key-encryption key.
inline constexpr const char* kTrustStoreKeyTpmKeyVariable = "OSKA_TRUST_STORE_KEY_TPM_KEY";
// The ZEPH store's key pair whose private key OSKA_ECU_TPM_KEY names.
inline constexpr const char* kEcuKeyPairName = "ECU_BASE_CERT";

// Why `key` names no TPM key (empty when it does): neither "handle:0x81xxxxxx" nor an
// absolute path.
std::optional<std::string> KeyReferenceProblem(const std::string& key);
// Why `tcti` is not a usable transmission interface text (empty when it is).
std::optional<std::string> TctiProblem(const std::string& tcti);

// Reaches the TPM and loads the key once, as the service does at start: empty when the key
// can sign, else why not (the TPM absent, busy or in lockout, no key at the handle, a file
// that is no TSS2 key, ...).
std::optional<std::string> TpmKeyProblem(const TpmKeyLocation& location);

}  // namespace dornek::sec::crypto

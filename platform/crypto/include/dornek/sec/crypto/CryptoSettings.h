#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dornek/sec/crypto/CryptoResult.h"
#include "dornek/sec/crypto/TpmKeys.h"

namespace dornek::sec::crypto {

// Where the library keeps and finds its files. Built once at the composition root from
// its environment and handed to `initCryptoLib`; the library reads no environment.
struct CryptoSettings {
    // Looks one setting up by its variable name; empty optional when it is not set.
    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

    // Trust store databases (and the generated key file): OSKA_STATE_DIR,
    // default /var/lib/oska-session-service.
    std::filesystem::path stateDirectory;
    // The key-encryption key: OSKA_TRUST_STORE_KEY_FILE; empty means the systemd credential
    // "oska-trust-store-key" when `credentialsDirectory` is set and holds it, otherwise
    // "trust-store.key" in the state directory, made on first use.
    std::filesystem::path keyFile;
    // CREDENTIALS_DIRECTORY as set by systemd; may be empty.
    std::filesystem::path credentialsDirectory;
    // The ZEPH store: OSKA_ZEPH_DIR, default "zeph" in the state directory.
    std::filesystem::path zephDirectory;
    // OSKA_CRL_POLICY "strict": refuse a signed container when a certificate of its chain has
    // no revocation list of its issuer at all; "soft" (the default): accept it with a warning.
    // A list that is present but unusable refuses under both. Read by the signed-container
    // layer.
    bool strictRevocation{false};
    // OSKA_ECU_TPM_KEY with OSKA_TPM_TCTI: the private key of the ZEPH store's ECU_BASE_CERT
    // is held by a TPM (a persistent handle or a TSS2 key file) instead of
    // ECU_BASE_CERT.key.pem. Empty `key`: the PEM file.
    TpmKeyLocation ecuTpmKey{};
    // OSKA_TRUST_STORE_KEY_TPM_KEY with OSKA_TPM_TCTI: the key file the lookup order above finds
    // holds the key-encryption key wrapped by this RSA key of a TPM (kWrappedKeyPemName), and
    // nothing is made on first use. Empty `key`: the file holds the raw key.
    TpmKeyLocation trustStoreTpmKey{};

    // Reads the variables through `lookup`; a set path must be absolute, a set policy
    // "strict" or "soft", a set TPM key a handle or path with a usable TCTI.
    static ErrorOrObjectResult<CryptoSettings> Read(const Lookup& lookup);
};

inline constexpr const char* kRevocationPolicyVariable = "OSKA_CRL_POLICY";
inline constexpr const char* kDefaultStateDirectory = "/var/lib/oska-session-service";
inline constexpr const char* kTrustStoreKeyCredential = "oska-trust-store-key";
inline constexpr const char* kGeneratedKeyFileName = "trust-store.key";
// The PEM label of a wrapped key-encryption key: "-----BEGIN OSKA WRAPPED TRUST STORE KEY-----",
// the base64 of one RSAES-PKCS1-v1_5 block, "-----END OSKA WRAPPED TRUST STORE KEY-----".
inline constexpr const char* kWrappedKeyPemName = "OSKA WRAPPED TRUST STORE KEY";
// What the shipped unit hands over as the credential when its key file is missing
// (SetCredential= beside LoadCredential=): systemd then starts the service, which names the
// missing key and stops, instead of failing the start with 243/CREDENTIALS for ever.
inline constexpr const char* kTrustStoreKeyCredentialAbsent = "absent";

// Checks, without making anything, that the trust store key the settings point to can be
// used: the key file, else the credential, else the state directory's key file (which
// may still be missing: it is made on first use; not so for a wrapped key, which is unwrapped
// once here, so that an unusable TPM shows at start). The error message reads
// "<SETTING>=<value>: <reason>" and names the setting that leads to the unusable key.
CryptoStatus CheckKeyEncryptionKey(const CryptoSettings& settings);

}  // namespace dornek::sec::crypto

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoAllocator.h"
#include "dornek/sec/crypto/CryptoResult.h"
#include "dornek/sec/crypto/CryptoSettings.h"

// The platform crypto library: persistent trust stores (SQLite, items sealed with
// AES-256-GCM), the read-only ZEPH identity store, key derivation, MACs, one-time key
// pairs and shared secrets, and certificate handling, all on OpenSSL 3.
// Objects may be used from several threads; each store serialises its own calls.
namespace dornek::sec::crypto {

// MAC type 1: HMAC-SHA256 with the full 32-byte tag.
inline constexpr std::uint8_t kMacTypeHmacSha256 = 1;
// Key pair type 2: X25519, raw 32-byte public keys (RFC 7748).
inline constexpr std::uint8_t kKeyPairTypeX25519 = 2;

// Handle of a key by name in one store. Making it does not test that the key exists.
class IKeyID {
public:
    virtual ~IKeyID() = default;
    virtual const std::string& getName() const = 0;
    virtual const std::string& getStoreId() const = 0;
};

// Handle of a certificate by name in one store.
class ICertID {
public:
    virtual ~ICertID() = default;
    virtual const std::string& getName() const = 0;
    virtual const std::string& getStoreId() const = 0;
};

// What kind of item a trust store holds under a name (see ITrustStore::listItems).
enum class TrustStoreItemKind : std::uint8_t {
    kSymmetricKey,
    kKeyPair,  // a one-time key pair (private and public half)
    kRecord,
};

// One stored item as listed: its kind and name, never its value. Records are kept by number:
// `recordId` is set for kRecord, and `name` holds it in decimal.
struct TrustStoreItem {
    TrustStoreItemKind kind = TrustStoreItemKind::kSymmetricKey;
    std::string name;
    std::uint32_t recordId = 0;
};

// A persistent trust store. Every call is one transaction: after a crash or power loss an
// item is either wholly there or wholly absent.
class ITrustStore {
public:
    virtual ~ITrustStore() = default;

    virtual const std::string& getId() const = 0;
    // Names: 1 to 128 letters, digits, "-" or "_".
    virtual ErrorOrObjectResult<std::shared_ptr<IKeyID>> makeKeyId(const std::string& name) = 0;
    virtual ErrorOrObjectResult<std::shared_ptr<ICertID>> makeCertId(const std::string& name) = 0;

    // kSuccess when a symmetric key of that name is stored, kNotFound when not.
    virtual CryptoResultCode isKeyPresent(const IKeyID& keyId) = 0;
    // Stores (or replaces) a symmetric key of 16 to 64 bytes.
    virtual CryptoResultCode storeSymmetricKey(const IKeyID& keyId, std::span<const unsigned char> key) = 0;
    // SP 800-108 counter-mode KDF with HMAC-SHA256 from the master key; the result (length
    // bytes, 16 to 64) is stored as a symmetric key under the target id, replacing any key
    // of that name. Fixed data: label, 0x00, context, length in bits (32-bit big endian).
    virtual CryptoResultCode deriveSessionKey(const IKeyID& masterKeyId, const IKeyID& targetKeyId, std::uint8_t length,
                                              std::span<const unsigned char> context,
                                              std::span<const unsigned char> label) = 0;
    // kSuccess when removed, kNotFound when there was none.
    virtual CryptoResultCode removeSymmetricKey(const IKeyID& keyId) = 0;
    virtual CryptoResultCode removeKeyPair(const IKeyID& keyId) = 0;

    // Data records by 32-bit id; stored sealed like keys.
    virtual CryptoResultCode storeRecord(std::uint32_t recordId, std::span<const unsigned char> data) = 0;
    virtual ErrorOrObjectResult<CryptoBuffer> loadRecord(std::uint32_t recordId) = 0;
    // Takes the full id: removing one record never touches another.
    virtual CryptoResultCode removeRecord(std::uint32_t recordId) = 0;

    // Groups the following calls of the calling thread into one transaction: nothing of them
    // is durable before commitTransaction (one sync for all of them), and rollbackTransaction
    // or a crash undoes all of them. Each call inside stays all-or-nothing on its own. Other
    // threads wait until the transaction ends. kInvalidState when one is open already.
    virtual CryptoResultCode beginTransaction() { return CryptoResultCode::kNotSupported; }
    virtual CryptoResultCode commitTransaction() { return CryptoResultCode::kNotSupported; }
    virtual void rollbackTransaction() {}

    // Named values of the store itself (for example the time of the last accepted trigger
    // to wipe it), sealed like items but never listed and kept by removeAllItems. Names as
    // for keys.
    virtual CryptoResultCode storeProperty(const std::string& /*name*/, std::span<const unsigned char> /*data*/) {
        return CryptoResultCode::kNotSupported;
    }
    virtual ErrorOrObjectResult<CryptoBuffer> loadProperty(const std::string& name) {
        return CryptoError{CryptoResultCode::kNotSupported, "properties are not supported (" + name + ")"};
    }
    // Removes every key, key pair and record (properties stay).
    virtual CryptoResultCode removeAllItems() { return CryptoResultCode::kNotSupported; }
    // Moves everything committed into the database file and empties the journal, so that
    // removed items (overwritten on removal) are left in neither file.
    virtual CryptoResultCode purgeRemovedItems() { return CryptoResultCode::kNotSupported; }

    // Kinds and names of every stored item, sorted by kind and name; no value is read or
    // unsealed. For inspection tools.
    virtual ErrorOrObjectResult<std::vector<TrustStoreItem>> listItems() {
        return CryptoError{CryptoResultCode::kNotSupported, "listing items is not supported"};
    }
};

// Names one state of stored content: equal versions mean the content did not change, so a
// caller may keep what it made of it. Take the version before loading what it guards (a change
// in between then shows as a new version at the next look).
using ContentVersion = std::vector<std::uint64_t>;

// The largest revocation list file read. Lists are public and may be long: a list of 100,000
// revoked certificates is about 3.7 MB in PEM, so 64 MiB leaves room for well over a million
// entries, while a runaway or hostile file cannot make the service read without end.
inline constexpr std::size_t kMaxRevocationListBytes = std::size_t{64} * 1024 * 1024;

// The ECU's provisioned identity: read-only PEM files in one directory.
class IZEPHStore {
public:
    virtual ~IZEPHStore() = default;

    virtual ErrorOrObjectResult<std::shared_ptr<IKeyID>> makeKeyId(const std::string& name) = 0;
    virtual ErrorOrObjectResult<std::shared_ptr<ICertID>> makeCertId(const std::string& name) = 0;
    // The PEM certificate chain of a key pair, the key's own certificate first.
    virtual ErrorOrObjectResult<std::vector<unsigned char>> loadCertificateForKeyPair(const IKeyID& keyId) = 0;
    // One PEM certificate (for example the root).
    virtual ErrorOrObjectResult<std::vector<unsigned char>> loadCertificate(const ICertID& certId) = 0;
    // The PEM private key of a key pair, for the signing layers of this platform.
    virtual ErrorOrObjectResult<CryptoBuffer> loadPrivateKey(const IKeyID& keyId) = 0;
    // Where a TPM holds the private key of a key pair instead of a PEM file (the signing
    // layers then load it through TpmKeyLoader.h and never call loadPrivateKey); empty for a
    // PEM file.
    virtual std::optional<TpmKeyLocation> tpmKeyLocation(const IKeyID& /*keyId*/) { return std::nullopt; }
    // The certificate revocation lists kept with the identity: the names of the files named
    // "*.crl" or "*.crl.pem" (not hidden), in name order. No file is no error.
    virtual ErrorOrObjectResult<std::vector<std::string>> revocationListNames() { return std::vector<std::string>{}; }
    // The content of one of them, DER or PEM (a PEM file may hold several lists): public data,
    // read in full up to kMaxRevocationListBytes. kNotFound when the file is gone (an operator
    // renaming a new one into place), kInvalidArgument when it is larger than the bound.
    virtual ErrorOrObjectResult<std::vector<unsigned char>> loadRevocationList(const std::string& name) {
        return CryptoError{CryptoResultCode::kNotFound, "no revocation list " + name};
    }
    // Versions of what loadPrivateKey with loadCertificateForKeyPair, loadCertificate and
    // every loadRevocationList would read now, found without reading it (one file status each):
    // a file replaced, rewritten, added or removed gives another version. Empty when the
    // store cannot tell (the caller then loads every time).
    virtual std::optional<ContentVersion> keyPairVersion(const IKeyID& /*keyId*/) { return std::nullopt; }
    virtual std::optional<ContentVersion> certificateVersion(const ICertID& /*certId*/) { return std::nullopt; }
    virtual std::optional<ContentVersion> revocationListsVersion() { return std::nullopt; }
    // The version of the one list file `name` (what loadRevocationList would read now).
    virtual std::optional<ContentVersion> revocationListVersion(const std::string& /*name*/) { return std::nullopt; }
};

class ITrustStoreManager {
public:
    virtual ~ITrustStoreManager() = default;

    // Opens the trust store, creating it when it does not exist yet. Ids: 1 to 64 letters,
    // digits, "-" or "_". An existing store that cannot be opened is never replaced.
    virtual ErrorOrObjectResult<std::shared_ptr<ITrustStore>> createTrustStore(const std::string& id) = 0;
    // Opens an existing trust store; kNotFound when there is none.
    virtual ErrorOrObjectResult<std::shared_ptr<ITrustStore>> lookupForTrustStore(const std::string& id) = 0;
    // Opens an existing trust store for reading only: nothing is created (neither the store
    // nor a key file), migrated or written, and every change through the handle fails with
    // kNotSupported. kNotFound when there is no such store.
    virtual ErrorOrObjectResult<std::shared_ptr<ITrustStore>> openTrustStoreReadOnly(const std::string& id) {
        return CryptoError{CryptoResultCode::kNotSupported, "read-only trust stores are not supported (" + id + ")"};
    }
    // Deletes the store and everything in it; open handles of it fail from then on.
    virtual CryptoResultCode deleteTrustStore(const std::string& id) = 0;
    virtual ErrorOrObjectResult<std::shared_ptr<IZEPHStore>> lookupForZEPHStore() = 0;
};

class IMessageAuthenticationCode {
public:
    virtual ~IMessageAuthenticationCode() = default;
    virtual ErrorOrObjectResult<std::vector<unsigned char>> sign(std::span<const unsigned char> data) = 0;
    // kSuccess when `tag` is the tag of `data` (constant-time comparison), else
    // kVerificationFailed or the error of signing.
    virtual CryptoResultCode verify(std::span<const unsigned char> data, std::span<const unsigned char> tag) = 0;
};

// One Diffie-Hellman exchange in a trust store.
class ISessionSecret {
public:
    virtual ~ISessionSecret() = default;
    // Generates a one-time key pair and stores it (sealed) under `name`, replacing a pair
    // of that name; later calls of this object refer to it.
    virtual CryptoResultCode generateOneTimeKeyPair(const std::string& name, std::uint8_t keyPairType) = 0;
    virtual ErrorOrObjectResult<std::vector<unsigned char>> getOneTimePublicKey() = 0;
    // Computes the shared secret with the peer's public key, stores it as the symmetric key
    // under the pair's name and removes the one-time key pair, in one transaction.
    virtual ErrorOrObjectResult<std::shared_ptr<IKeyID>> generateSharedSessionSecret(
        std::span<const unsigned char> peerPublicKey) = 0;
};

class ICertificateHandler {
public:
    virtual ~ICertificateHandler() = default;
    // Splits PEM (one or more certificates) or a single DER certificate into DER certificates.
    virtual ErrorOrObjectResult<std::vector<std::vector<unsigned char>>> splitCertificatesChain(
        std::span<const unsigned char> bundle) = 0;
    // Common name of the issuer / subject of one certificate (DER or PEM).
    virtual ErrorOrObjectResult<std::string> getCertificateIssuerCommonName(
        std::span<const unsigned char> certificate) = 0;
    virtual ErrorOrObjectResult<std::string> getCertificateSubjectCommonName(
        std::span<const unsigned char> certificate) = 0;
};

class ICryptoServiceProvider {
public:
    virtual ~ICryptoServiceProvider() = default;
    // The manager takes its settings (state, key and ZEPH locations) when it is created.
    virtual ErrorOrObjectResult<std::shared_ptr<ITrustStoreManager>> createTrustStoreManager() = 0;
    // The MAC object reads its key at the first use and keeps it (locked in memory, wiped on
    // release) while it lives: drop it when the key is removed or replaced.
    virtual ErrorOrObjectResult<std::shared_ptr<IMessageAuthenticationCode>> createMessageAuthenticationCode(
        std::uint8_t macType, const std::shared_ptr<IKeyID>& keyId) = 0;
    virtual ErrorOrObjectResult<std::shared_ptr<ISessionSecret>> createSessionSecret(
        const std::shared_ptr<ITrustStore>& trustStore) = 0;
    virtual ErrorOrObjectResult<std::shared_ptr<ICertificateHandler>> createCertificateHandler() = 0;
};

// A provider without settings: certificates, MACs and session secrets, but no trust store
// manager (kInvalidArgument).
ErrorOrObjectResult<std::shared_ptr<ICryptoServiceProvider>> initCryptoLib();
// A provider whose trust stores and ZEPH store follow `settings`; one per vehicle.
ErrorOrObjectResult<std::shared_ptr<ICryptoServiceProvider>> initCryptoLib(CryptoSettings settings);
// Releases what the library keeps process-wide; 0 on success.
CryptoResultCode cleanupCryptoLib();

}  // namespace dornek::sec::crypto

#include "CryptoObjects.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "CryptoPrimitives.h"
#include "Names.h"
#include "TrustStoreManager.h"
#include "dornek/sec/crypto/DerReader.h"
#include "dornek/sec/crypto/OpenSslHandles.h"

namespace dornek::sec::crypto {

// ---- MAC -------------------------------------------------------------------------------

ErrorOrObjectResult<std::vector<unsigned char>> HmacSha256Mac::sign(std::span<const unsigned char> data) {
    if (!key_) {
        auto key = store_->LoadItem(ItemKind::kSymmetricKey, keyName_);
        if (key.isError()) {
            return key.getError();
        }
        auto locked = std::make_unique<LockedKey>(key.getObject());
        if (!locked->Valid()) {
            return CryptoError{CryptoResultCode::kCryptoFailure, "no memory for the key of '" + keyName_ + "'"};
        }
        key_ = std::move(locked);
    }
    return primitives::HmacSha256(key_->Bytes(), data);
}

CryptoResultCode HmacSha256Mac::verify(std::span<const unsigned char> data, std::span<const unsigned char> tag) {
    auto expected = sign(data);
    if (expected.isError()) {
        return expected.getError().code;
    }
    const auto& computed = expected.getObject();
    if (tag.size() != computed.size() || CRYPTO_memcmp(tag.data(), computed.data(), computed.size()) != 0) {
        return CryptoResultCode::kVerificationFailed;
    }
    return CryptoResultCode::kSuccess;
}

// ---- Session secret --------------------------------------------------------------------

CryptoResultCode X25519SessionSecret::generateOneTimeKeyPair(const std::string& name, std::uint8_t keyPairType) {
    if (keyPairType != kKeyPairTypeX25519) {
        return CryptoResultCode::kNotSupported;
    }
    if (!IsSafeName(name, kMaxItemNameLength)) {
        return CryptoResultCode::kInvalidArgument;
    }
    auto pair = primitives::GenerateX25519KeyPair();
    if (pair.isError()) {
        return pair.getError().code;
    }
    const CryptoBuffer publicKey(pair.getObject().publicKey.begin(), pair.getObject().publicKey.end());
    const ItemChange changes[] = {{ItemKind::kKeyPairPrivate, name, &pair.getObject().privateKey},
                                  {ItemKind::kKeyPairPublic, name, &publicKey}};
    const auto stored = store_->ApplyChanges(changes);
    if (stored == CryptoResultCode::kSuccess) {
        pairName_ = name;
    }
    return stored;
}

ErrorOrObjectResult<std::vector<unsigned char>> X25519SessionSecret::getOneTimePublicKey() {
    if (pairName_.empty()) {
        return CryptoError{CryptoResultCode::kInvalidState, "no one-time key pair generated"};
    }
    auto publicKey = store_->LoadItem(ItemKind::kKeyPairPublic, pairName_);
    if (publicKey.isError()) {
        return publicKey.getError();
    }
    return std::vector<unsigned char>(publicKey.getObject().begin(), publicKey.getObject().end());
}

ErrorOrObjectResult<std::shared_ptr<IKeyID>> X25519SessionSecret::generateSharedSessionSecret(
    std::span<const unsigned char> peerPublicKey) {
    if (pairName_.empty()) {
        return CryptoError{CryptoResultCode::kInvalidState, "no one-time key pair generated"};
    }
    auto privateKey = store_->LoadItem(ItemKind::kKeyPairPrivate, pairName_);
    if (privateKey.isError()) {
        return privateKey.getError();
    }
    // Stored with the private key; without it the import computes it.
    const auto ownPublicKey = store_->LoadItem(ItemKind::kKeyPairPublic, pairName_);
    auto secret = primitives::DeriveX25519Secret(privateKey.getObject(), peerPublicKey,
                                                 ownPublicKey.isError()
                                                     ? std::span<const unsigned char>{}
                                                     : std::span<const unsigned char>(ownPublicKey.getObject()));
    if (secret.isError()) {
        return secret.getError();
    }
    // The secret replaces the one-time pair in one transaction: the private key is gone as
    // soon as the secret exists (forward secrecy).
    const ItemChange changes[] = {{ItemKind::kSymmetricKey, pairName_, &secret.getObject()},
                                  {ItemKind::kKeyPairPrivate, pairName_, nullptr},
                                  {ItemKind::kKeyPairPublic, pairName_, nullptr}};
    const auto stored = store_->ApplyChanges(changes);
    if (stored != CryptoResultCode::kSuccess) {
        return CryptoError{stored, "cannot store the shared secret '" + pairName_ + "'"};
    }
    return store_->makeKeyId(pairName_);
}

// ---- Certificates ----------------------------------------------------------------------

namespace {

bool LooksLikePem(std::span<const unsigned char> bytes) {
    static constexpr char kBegin[] = "-----BEGIN";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find(kBegin) != std::string_view::npos;
}

CryptoError NotACertificate(const std::string& why) {
    return CryptoError{CryptoResultCode::kInvalidArgument, "not a certificate: " + why};
}

// Splitting a bundle and reading a common name walk the DER themselves, and the service reads
// its identity so before it reports ready. OpenSSL 3 decodes the public key, through its
// provider decoders, on every X.509 parse, and the first one in a process costs milliseconds;
// neither job needs the key. Decoding just the name with OpenSSL would still load its
// configuration file and error strings at the first attribute type it looks up, which costs
// about as much again.

// The to-be-signed part of a DER certificate whose outer shape holds: one SEQUENCE spanning
// the whole input, of the to-be-signed SEQUENCE, the signature algorithm SEQUENCE and the
// signature BIT STRING.
std::optional<std::span<const unsigned char>> ToBeSigned(std::span<const unsigned char> der) {
    DerReader input(der);
    const auto certificate = input.NextSequence();
    if (!certificate || !input.AtEnd()) {
        return std::nullopt;
    }
    DerReader parts(certificate->contents);
    const auto toBeSigned = parts.NextSequence();
    if (!toBeSigned || !parts.NextSequence() || !parts.NextIf(V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING, false) ||
        !parts.AtEnd()) {
        return std::nullopt;
    }
    return toBeSigned->contents;
}

enum class NameOf { kIssuer, kSubject };

// The issuer or subject name of a DER certificate, found by walking the fields before it.
std::optional<DerElement> CertificateName(std::span<const unsigned char> der, NameOf which) {
    const auto toBeSigned = ToBeSigned(der);
    if (!toBeSigned) {
        return std::nullopt;
    }
    DerReader fields(*toBeSigned);
    // The version (absent in v1 certificates), the serial number and the signature algorithm.
    static_cast<void>(fields.NextIf(V_ASN1_CONTEXT_SPECIFIC, 0, true));
    if (!fields.NextIf(V_ASN1_UNIVERSAL, V_ASN1_INTEGER, false) || !fields.NextSequence()) {
        return std::nullopt;
    }
    auto issuer = fields.NextSequence();
    if (!issuer || which == NameOf::kIssuer) {
        return issuer;
    }
    return fields.NextSequence() ? fields.NextSequence() : std::nullopt;  // validity, subject
}

// The text of a directory string (UTF-8, printable, BMP, teletex...) as UTF-8.
ErrorOrObjectResult<std::string> Utf8Text(const DerElement& value) {
    const CryptoError undecodable{CryptoResultCode::kCryptoFailure, "common name cannot be decoded"};
    if (value.tagClass != V_ASN1_UNIVERSAL || value.constructed ||
        value.contents.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return undecodable;
    }
    const Asn1StringPtr string(ASN1_STRING_type_new(value.tag));
    if (!string || ASN1_STRING_set(string.get(), value.contents.data(), static_cast<int>(value.contents.size())) != 1) {
        return CryptoError{CryptoResultCode::kCryptoFailure, "no memory for the common name"};
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, string.get());
    if (length < 0) {
        ERR_clear_error();
        return undecodable;
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The first common name of a DER Name: a SEQUENCE of SETs of (type, value) SEQUENCEs.
ErrorOrObjectResult<std::string> CommonName(const DerElement& name) {
    static constexpr unsigned char kCommonNameType[] = {0x55, 0x04, 0x03};  // 2.5.4.3
    std::optional<DerElement> commonName;
    DerReader relativeNames(name.contents);
    while (!relativeNames.AtEnd()) {
        const auto relativeName = relativeNames.NextIf(V_ASN1_UNIVERSAL, V_ASN1_SET, true);
        if (!relativeName) {
            return NotACertificate("malformed name");
        }
        DerReader attributes(relativeName->contents);
        while (!attributes.AtEnd()) {
            const auto attribute = attributes.NextSequence();
            if (!attribute) {
                return NotACertificate("malformed name");
            }
            DerReader typeAndValue(attribute->contents);
            const auto type = typeAndValue.NextIf(V_ASN1_UNIVERSAL, V_ASN1_OBJECT, false);
            const auto value = typeAndValue.Next();
            if (!type || !value || !typeAndValue.AtEnd()) {
                return NotACertificate("malformed name");
            }
            if (!commonName && std::ranges::equal(type->contents, kCommonNameType)) {
                commonName = value;
            }
        }
    }
    if (!commonName) {
        return CryptoError{CryptoResultCode::kNotFound, "the name has no common name"};
    }
    return Utf8Text(*commonName);
}

// A decoded PEM block; its buffers are wiped as well as freed, since a bundle may hold a key.
struct PemBlock {
    PemBlock() = default;
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
};

// Whether the unread rest of a memory BIO holds another PEM block. Asking PEM_read_bio past the
// last block raises an error, and OpenSSL loads all its error strings at the first one.
bool AnotherPemBlock(BIO* bio) {
    char* rest = nullptr;
    const long size = BIO_get_mem_data(bio, &rest);
    return size > 0 && LooksLikePem({reinterpret_cast<const unsigned char*>(rest), static_cast<std::size_t>(size)});
}

// Calls `take` with the DER of each certificate block of PEM text, in order, while it returns
// true. Blocks of other kinds (keys, requests, trusted certificates) are skipped; a block that
// cannot be decoded fails the whole text.
template <typename Take>
CryptoStatus ForEachPemCertificate(std::span<const unsigned char> pem, Take take) {
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return CryptoStatus::Error(CryptoResultCode::kInvalidArgument, "PEM text too long");
    }
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return CryptoStatus::Error(CryptoResultCode::kCryptoFailure, "no memory for the PEM text");
    }
    while (AnotherPemBlock(bio.get())) {
        PemBlock block;
        if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // "-----BEGIN" but no block after all
                return {};
            }
            return CryptoStatus::Error(CryptoResultCode::kInvalidArgument,
                                       "malformed PEM block: " + TakeOpenSslError());
        }
        const std::string_view name(block.name);
        if (name != PEM_STRING_X509 && name != PEM_STRING_X509_OLD) {
            continue;
        }
        if (block.header[0] != '\0') {
            return CryptoStatus::Error(CryptoResultCode::kInvalidArgument, "a certificate block has headers");
        }
        if (!take(std::span<const unsigned char>(block.data, static_cast<std::size_t>(block.length)))) {
            return {};
        }
    }
    return {};
}

// The common name in the issuer or subject of a certificate given as DER or as PEM (its first
// certificate block).
ErrorOrObjectResult<std::string> CertificateCommonName(std::span<const unsigned char> certificate, NameOf which) {
    auto fromDer = [which](std::span<const unsigned char> der) -> ErrorOrObjectResult<std::string> {
        const auto name = CertificateName(der, which);
        if (!name) {
            return NotACertificate(der.empty() ? "empty input" : "malformed DER");
        }
        return CommonName(*name);
    };
    if (!LooksLikePem(certificate)) {
        return fromDer(certificate);
    }
    std::optional<ErrorOrObjectResult<std::string>> result;
    const auto read = ForEachPemCertificate(certificate, [&](std::span<const unsigned char> der) {
        result.emplace(fromDer(der));
        return false;  // the first certificate only
    });
    if (read.isError()) {
        return read.getError();
    }
    if (!result) {
        return NotACertificate("no certificate block in the PEM text");
    }
    return std::move(*result);
}

}  // namespace

ErrorOrObjectResult<std::vector<std::vector<unsigned char>>> CertificateHandler::splitCertificatesChain(
    std::span<const unsigned char> bundle) {
    std::vector<std::vector<unsigned char>> certificates;
    if (!LooksLikePem(bundle)) {
        if (!ToBeSigned(bundle)) {
            return NotACertificate(bundle.empty() ? "empty input" : "malformed DER");
        }
        certificates.emplace_back(bundle.begin(), bundle.end());
        return certificates;
    }
    bool wellFormed = true;
    const auto read = ForEachPemCertificate(bundle, [&](std::span<const unsigned char> der) {
        wellFormed = ToBeSigned(der).has_value();
        if (wellFormed) {
            certificates.emplace_back(der.begin(), der.end());
        }
        return wellFormed;
    });
    if (read.isError()) {
        return read.getError();
    }
    if (!wellFormed) {
        return NotACertificate("malformed DER in certificate block " + std::to_string(certificates.size() + 1));
    }
    if (certificates.empty()) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "no certificate in the bundle"};
    }
    return certificates;
}

ErrorOrObjectResult<std::string> CertificateHandler::getCertificateIssuerCommonName(
    std::span<const unsigned char> certificate) {
    return CertificateCommonName(certificate, NameOf::kIssuer);
}

ErrorOrObjectResult<std::string> CertificateHandler::getCertificateSubjectCommonName(
    std::span<const unsigned char> certificate) {
    return CertificateCommonName(certificate, NameOf::kSubject);
}

// ---- Provider --------------------------------------------------------------------------

ErrorOrObjectResult<std::shared_ptr<ITrustStoreManager>> CryptoServiceProvider::createTrustStoreManager() {
    if (!settings_) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           "no trust store without settings: initialise the library with CryptoSettings"};
    }
    return std::shared_ptr<ITrustStoreManager>(std::make_shared<TrustStoreManager>(*settings_));
}

ErrorOrObjectResult<std::shared_ptr<IMessageAuthenticationCode>> CryptoServiceProvider::createMessageAuthenticationCode(
    std::uint8_t macType, const std::shared_ptr<IKeyID>& keyId) {
    if (macType != kMacTypeHmacSha256) {
        return CryptoError{CryptoResultCode::kNotSupported,
                           "MAC type " + std::to_string(macType) + " is not supported"};
    }
    const auto* own = dynamic_cast<const StoreItemId*>(keyId.get());
    if (own == nullptr) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "MAC keys must be trust store keys"};
    }
    return std::shared_ptr<IMessageAuthenticationCode>(std::make_shared<HmacSha256Mac>(own->Store(), own->getName()));
}

ErrorOrObjectResult<std::shared_ptr<ISessionSecret>> CryptoServiceProvider::createSessionSecret(
    const std::shared_ptr<ITrustStore>& trustStore) {
    auto store = std::dynamic_pointer_cast<TrustStore>(trustStore);
    if (!store) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "a session secret needs a trust store of this library"};
    }
    return std::shared_ptr<ISessionSecret>(std::make_shared<X25519SessionSecret>(std::move(store)));
}

ErrorOrObjectResult<std::shared_ptr<ICertificateHandler>> CryptoServiceProvider::createCertificateHandler() {
    return std::shared_ptr<ICertificateHandler>(std::make_shared<CertificateHandler>());
}

ErrorOrObjectResult<std::shared_ptr<ICryptoServiceProvider>> initCryptoLib() {
    return std::shared_ptr<ICryptoServiceProvider>(std::make_shared<CryptoServiceProvider>(std::nullopt));
}

ErrorOrObjectResult<std::shared_ptr<ICryptoServiceProvider>> initCryptoLib(CryptoSettings settings) {
    return std::shared_ptr<ICryptoServiceProvider>(std::make_shared<CryptoServiceProvider>(std::move(settings)));
}

CryptoResultCode cleanupCryptoLib() { return CryptoResultCode::kSuccess; }

}  // namespace dornek::sec::crypto

#include "CryptoObjects.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstring>

#include "CryptoPrimitives.h"
#include "Names.h"
#include "TrustStoreManager.h"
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
    auto secret = primitives::DeriveX25519Secret(privateKey.getObject(), peerPublicKey);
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

ErrorOrObjectResult<X509Ptr> ParseCertificate(std::span<const unsigned char> certificate) {
    if (certificate.empty()) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "empty certificate"};
    }
    X509Ptr parsed;
    if (LooksLikePem(certificate)) {
        BioPtr bio(BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())));
        parsed.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    } else {
        const unsigned char* cursor = certificate.data();
        parsed.reset(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())));
    }
    if (!parsed) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "not a certificate: " + TakeOpenSslError()};
    }
    return parsed;
}

ErrorOrObjectResult<std::string> CommonName(const X509_NAME* name) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) {
        return CryptoError{CryptoResultCode::kNotFound, "the name has no common name"};
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        return CryptoError{CryptoResultCode::kCryptoFailure, "common name cannot be decoded"};
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

ErrorOrObjectResult<std::vector<std::vector<unsigned char>>> CertificateHandler::splitCertificatesChain(
    std::span<const unsigned char> bundle) {
    std::vector<std::vector<unsigned char>> certificates;
    auto append = [&certificates](X509* certificate) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length <= 0) {
            return false;
        }
        certificates.emplace_back(der, der + length);
        OPENSSL_free(der);
        return true;
    };
    if (!LooksLikePem(bundle)) {
        auto single = ParseCertificate(bundle);
        if (single.isError()) {
            return single.getError();
        }
        append(single.getObject().get());
        return certificates;
    }
    BioPtr bio(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
    while (bio) {
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            ERR_clear_error();  // end of input
            break;
        }
        if (!append(certificate.get())) {
            return CryptoError{CryptoResultCode::kCryptoFailure, "certificate cannot be encoded"};
        }
    }
    if (certificates.empty()) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "no certificate in the bundle"};
    }
    return certificates;
}

ErrorOrObjectResult<std::string> CertificateHandler::getCertificateIssuerCommonName(
    std::span<const unsigned char> certificate) {
    auto parsed = ParseCertificate(certificate);
    if (parsed.isError()) {
        return parsed.getError();
    }
    return CommonName(X509_get_issuer_name(parsed.getObject().get()));
}

ErrorOrObjectResult<std::string> CertificateHandler::getCertificateSubjectCommonName(
    std::span<const unsigned char> certificate) {
    auto parsed = ParseCertificate(certificate);
    if (parsed.isError()) {
        return parsed.getError();
    }
    return CommonName(X509_get_subject_name(parsed.getObject().get()));
}

// ---- Provider --------------------------------------------------------------------------

ErrorOrObjectResult<std::shared_ptr<ITrustStoreManager>> CryptoServiceProvider::createTrustStoreManager() {
    if (settings_) {
        return std::shared_ptr<ITrustStoreManager>(std::make_shared<TrustStoreManager>(*settings_));
    }
    auto settings = CryptoSettings::FromEnvironment();
    if (settings.isError()) {
        return settings.getError();
    }
    return std::shared_ptr<ITrustStoreManager>(std::make_shared<TrustStoreManager>(settings.takeObject()));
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

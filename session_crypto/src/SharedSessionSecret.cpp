/*
 * Runs one key agreement through a crypto provider and a trust store, under the single name held
 * in sharedSecretId_. The constructor obtains the session object, CreateEphemeralKeys makes a key
 * pair and hands out its public half, and GenerateSharedSecret passes the peer's public key to the
 * same session object and keeps the key id it gets back. DeleteSecretFromTrustStore needs that id,
 * so it can only work after GenerateSharedSecret has succeeded. A failed result from the crypto
 * layer makes the constructor throw, while the other methods log it and return false.
 */
#include "session_crypto/SharedSessionSecret.h"

#include <stdexcept>

#include "hvl_logging/HVLLogging.h"

namespace oska::session_handler {
namespace {

using dornek::sec::crypto::CodeNumber;
using dornek::sec::crypto::CryptoBuffer;
using dornek::sec::crypto::CryptoResultCode;
using dornek::sec::crypto::kKeyPairTypeX25519;
using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

HVLLogEntry Record(const char* method) { return HVLLogEntry("SharedSessionSecret: ") << method; }

}  // namespace

SharedSessionSecret::SharedSessionSecret(std::string sharedSecretId,
                                         const std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider>& provider,
                                         std::shared_ptr<dornek::sec::crypto::ITrustStore> trustStore)
    : sharedSecretId_(std::move(sharedSecretId)), trustStore_(std::move(trustStore)) {
    // Uses the member because the parameter of the same name was moved from in the initializer
    // list and is null by now. The provider is needed only for this call and is not kept.
    auto sessionSecret = provider->createSessionSecret(trustStore_);
    if (sessionSecret.isError()) {
        throw std::runtime_error("createSessionSecret failed");
    }
    sessionSecret_ = sessionSecret.takeObject();
    // A result without an error can still carry a null object. Refusing it here lets the other
    // methods use sessionSecret_ without a check.
    if (!sessionSecret_) {
        throw std::runtime_error("createSessionSecret returned nullptr");
    }
}

bool SharedSessionSecret::GenerateOneTimeKeypair() const {
    HVLLogging::LogDebug(Record("GenerateOneTimeKeypair") << ": sharedSecretId=" << sharedSecretId_);
    auto keyId = trustStore_->makeKeyId(sharedSecretId_);
    if (keyId.isError()) {
        HVLLogging::LogError(HVLLogEntry("GenerateOneTimeKeypair")
                             << ": makeKeyId failed with error: " << CodeNumber(keyId.getError().code));
        return false;
    }
    // A new agreement starts from nothing: whatever an earlier attempt left under this name
    // goes first.
    HVLLogging::LogDebug(HVLLogEntry("GenerateOneTimeKeypair")
                         << ": removeSymmetricKey result="
                         << CodeNumber(trustStore_->removeSymmetricKey(*keyId.getObject())));
    HVLLogging::LogDebug(HVLLogEntry("GenerateOneTimeKeypair")
                         << ": removeKeyPair result=" << CodeNumber(trustStore_->removeKeyPair(*keyId.getObject())));
    const auto generated = sessionSecret_->generateOneTimeKeyPair(sharedSecretId_, kKeyPairTypeX25519);
    if (generated != CryptoResultCode::kSuccess) {
        HVLLogging::LogError(Record("GenerateOneTimeKeypair")
                             << ": generateOneTimeKeyPair failed with error: " << CodeNumber(generated));
        return false;
    }
    HVLLogging::LogDebug(Record("GenerateOneTimeKeypair") << ": Key pair " << sharedSecretId_ << " generated");
    return true;
}

bool SharedSessionSecret::CreateEphemeralKeys(std::vector<unsigned char>& publicKey) {
    if (!GenerateOneTimeKeypair()) {
        return false;
    }
    auto exported = sessionSecret_->getOneTimePublicKey();
    if (exported.isError()) {
        HVLLogging::LogError(Record("CreateEphemeralKeys")
                             << ": getOneTimePublicKey failed with error: " << CodeNumber(exported.getError().code));
        return false;
    }
    // Written only on success; on both failure paths the caller's vector keeps its old content.
    publicKey = exported.takeObject();
    return true;
}

bool SharedSessionSecret::GenerateSharedSecret(std::vector<unsigned char> peerPublicKey) {
    HVLLogging::LogDebug(Record("GenerateSharedSecret") << ": sharedSecretId=" << sharedSecretId_);
    const CryptoBuffer peerKey(peerPublicKey.begin(), peerPublicKey.end());
    auto secret = sessionSecret_->generateSharedSessionSecret(peerKey);
    if (secret.isError()) {
        HVLLogging::LogError(HVLLogEntry("GenerateSharedSecret") << ": generateSharedSessionSecret failed with error: "
                                                                 << CodeNumber(secret.getError().code));
        return false;
    }
    // Set only on success. This id is the handle that DeleteSecretFromTrustStore works with.
    secretKeyId_ = secret.takeObject();
    return true;
}

bool SharedSessionSecret::DeleteSecretFromTrustStore() {
    // Null until this instance has generated a secret itself; a secret that another instance left
    // under the same name cannot be removed this way.
    if (!secretKeyId_) {
        HVLLogging::LogWarning(Record("DeleteSecretFromTrustStore")
                               << ": Cannot get secret handle for removal of secret");
        return false;
    }
    HVLLogging::LogDebug(Record("DeleteSecretFromTrustStore") << ", id=" << secretKeyId_->getName());
    if (trustStore_->removeSymmetricKey(*secretKeyId_) != CryptoResultCode::kSuccess) {
        HVLLogging::LogWarning(Record("DeleteSecretFromTrustStore") << ": Secret removal failed");
        return false;
    }
    HVLLogging::LogInfo(Record("DeleteSecretFromTrustStore") << ": Shared secret removed");
    return true;
}

}  // namespace oska::session_handler

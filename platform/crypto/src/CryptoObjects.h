#pragma once

#include <memory>
#include <optional>
#include <string>

#include "LockedKey.h"
#include "TrustStore.h"
#include "dornek/sec/crypto/CryptoApi.h"

namespace dornek::sec::crypto {

// HMAC-SHA256 under a symmetric key of a trust store. The key is read and unsealed at the
// first use and then kept, in locked memory wiped on release, for the life of the object.
class HmacSha256Mac final : public IMessageAuthenticationCode {
public:
    HmacSha256Mac(std::shared_ptr<TrustStore> store, std::string keyName)
        : store_(std::move(store)), keyName_(std::move(keyName)) {}
    ErrorOrObjectResult<std::vector<unsigned char>> sign(std::span<const unsigned char> data) override;
    CryptoResultCode verify(std::span<const unsigned char> data, std::span<const unsigned char> tag) override;

private:
    std::shared_ptr<TrustStore> store_;
    std::string keyName_;
    std::unique_ptr<LockedKey> key_;
};

// X25519 exchange whose one-time key pair and result live in the trust store.
class X25519SessionSecret final : public ISessionSecret {
public:
    explicit X25519SessionSecret(std::shared_ptr<TrustStore> store) : store_(std::move(store)) {}
    CryptoResultCode generateOneTimeKeyPair(const std::string& name, std::uint8_t keyPairType) override;
    ErrorOrObjectResult<std::vector<unsigned char>> getOneTimePublicKey() override;
    ErrorOrObjectResult<std::shared_ptr<IKeyID>> generateSharedSessionSecret(
        std::span<const unsigned char> peerPublicKey) override;

private:
    std::shared_ptr<TrustStore> store_;
    std::string pairName_;
};

class CertificateHandler final : public ICertificateHandler {
public:
    ErrorOrObjectResult<std::vector<std::vector<unsigned char>>> splitCertificatesChain(
        std::span<const unsigned char> bundle) override;
    ErrorOrObjectResult<std::string> getCertificateIssuerCommonName(
        std::span<const unsigned char> certificate) override;
    ErrorOrObjectResult<std::string> getCertificateSubjectCommonName(
        std::span<const unsigned char> certificate) override;
};

class CryptoServiceProvider final : public ICryptoServiceProvider {
public:
    // Without settings, every manager reads them from the environment.
    explicit CryptoServiceProvider(std::optional<CryptoSettings> settings) : settings_(std::move(settings)) {}

    ErrorOrObjectResult<std::shared_ptr<ITrustStoreManager>> createTrustStoreManager() override;
    ErrorOrObjectResult<std::shared_ptr<IMessageAuthenticationCode>> createMessageAuthenticationCode(
        std::uint8_t macType, const std::shared_ptr<IKeyID>& keyId) override;
    ErrorOrObjectResult<std::shared_ptr<ISessionSecret>> createSessionSecret(
        const std::shared_ptr<ITrustStore>& trustStore) override;
    ErrorOrObjectResult<std::shared_ptr<ICertificateHandler>> createCertificateHandler() override;

private:
    std::optional<CryptoSettings> settings_;
};

}  // namespace dornek::sec::crypto

#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoApi.h"

namespace dornek::sec::crypto {

inline constexpr const char* kZephStoreId = "ZEPH";

class ZephItemId final : public IKeyID, public ICertID {
public:
    ZephItemId(std::filesystem::path directory, std::string name)
        : directory_(std::move(directory)), name_(std::move(name)) {}
    const std::string& getName() const override { return name_; }
    const std::string& getStoreId() const override { return storeId_; }
    const std::filesystem::path& Directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    std::string name_;
    std::string storeId_ = kZephStoreId;
};

// Key pair N: N.key.pem and N.chain.pem (own certificate first); certificate N: N.cert.pem;
// revocation lists: any *.crl or *.crl.pem. With `ecuTpmKey` set, the private key of
// ECU_BASE_CERT is the TPM's and N.key.pem is not read.
class ZephStore final : public IZEPHStore {
public:
    explicit ZephStore(std::filesystem::path directory, TpmKeyLocation ecuTpmKey = {})
        : directory_(std::move(directory)), ecuTpmKey_(std::move(ecuTpmKey)) {}

    ErrorOrObjectResult<std::shared_ptr<IKeyID>> makeKeyId(const std::string& name) override;
    ErrorOrObjectResult<std::shared_ptr<ICertID>> makeCertId(const std::string& name) override;
    ErrorOrObjectResult<std::vector<unsigned char>> loadCertificateForKeyPair(const IKeyID& keyId) override;
    ErrorOrObjectResult<std::vector<unsigned char>> loadCertificate(const ICertID& certId) override;
    ErrorOrObjectResult<CryptoBuffer> loadPrivateKey(const IKeyID& keyId) override;
    std::optional<TpmKeyLocation> tpmKeyLocation(const IKeyID& keyId) override;
    ErrorOrObjectResult<std::vector<std::string>> revocationListNames() override;
    ErrorOrObjectResult<std::vector<unsigned char>> loadRevocationList(const std::string& name) override;
    std::optional<ContentVersion> keyPairVersion(const IKeyID& keyId) override;
    std::optional<ContentVersion> certificateVersion(const ICertID& certId) override;
    std::optional<ContentVersion> revocationListsVersion() override;
    std::optional<ContentVersion> revocationListVersion(const std::string& name) override;

private:
    // Names of the revocation list files, sorted; empty on failure with `error` set.
    std::vector<std::string> RevocationListNames(std::error_code& error) const;
    // The stamps of the item files, in order; empty when one of them is missing.
    std::optional<ContentVersion> VersionOf(std::initializer_list<std::string> names) const;

    ErrorOrObjectResult<CryptoBuffer> ReadItemFile(const std::string& name, const char* suffix, bool belongsHere) const;

    bool HeldByTpm(const IKeyID& keyId) const { return !ecuTpmKey_.key.empty() && keyId.getName() == kEcuKeyPairName; }

    std::filesystem::path directory_;
    TpmKeyLocation ecuTpmKey_;
};

}  // namespace dornek::sec::crypto

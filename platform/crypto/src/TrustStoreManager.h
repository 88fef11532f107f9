#pragma once

#include "dornek/sec/crypto/CryptoApi.h"

namespace dornek::sec::crypto {

class TrustStoreManager final : public ITrustStoreManager {
public:
    explicit TrustStoreManager(CryptoSettings settings) : settings_(std::move(settings)) {}

    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> createTrustStore(const std::string& id) override;
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> lookupForTrustStore(const std::string& id) override;
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> openTrustStoreReadOnly(const std::string& id) override;
    CryptoResultCode deleteTrustStore(const std::string& id) override;
    ErrorOrObjectResult<std::shared_ptr<IZEPHStore>> lookupForZEPHStore() override;

private:
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> Open(const std::string& id, bool create);

    CryptoSettings settings_;
};

}  // namespace dornek::sec::crypto

/*
 * Declares the manager that turns store ids into open trust stores, holding its settings together
 * with a cache of the key-encryption key that its opens draw on.
 */
#pragma once

#include "KeyEncryptionKey.h"
#include "dornek/sec/crypto/CryptoApi.h"

namespace dornek::sec::crypto {

class TrustStoreManager final : public ITrustStoreManager {
public:
    // Members are initialised in declaration order, so `settings_` is copied before the parameter
    // is moved into the key cache. Declaring the two fields the other way round would copy a
    // moved-from object.
    explicit TrustStoreManager(CryptoSettings settings) : settings_(settings), keyEncryptionKey_(std::move(settings)) {}

    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> createTrustStore(const std::string& id) override;
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> lookupForTrustStore(const std::string& id) override;
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> openTrustStoreReadOnly(const std::string& id) override;
    CryptoResultCode deleteTrustStore(const std::string& id) override;
    ErrorOrObjectResult<std::shared_ptr<IZEPHStore>> lookupForZEPHStore() override;

private:
    // Common path of createTrustStore and lookupForTrustStore, which differ only in `create`.
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> Open(const std::string& id, bool create);

    CryptoSettings settings_;
    KeyEncryptionKeyCache keyEncryptionKey_;  // read once, again when its file changes
};

}  // namespace dornek::sec::crypto

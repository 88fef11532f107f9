#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "TrustStoreDatabase.h"
#include "dornek/sec/crypto/CryptoApi.h"

namespace dornek::sec::crypto {

class TrustStore;

// A key or certificate name bound to the store that made it.
class StoreItemId final : public IKeyID, public ICertID {
public:
    StoreItemId(std::shared_ptr<TrustStore> store, std::string storeId, std::string name)
        : store_(std::move(store)), storeId_(std::move(storeId)), name_(std::move(name)) {}
    const std::string& getName() const override { return name_; }
    const std::string& getStoreId() const override { return storeId_; }
    const std::shared_ptr<TrustStore>& Store() const { return store_; }

private:
    std::shared_ptr<TrustStore> store_;
    std::string storeId_;
    std::string name_;
};

// The trust store behind every handle of one id in this process. Deleting the store
// closes the database; handles that are still held fail with kNotFound from then on.
class TrustStore final : public ITrustStore, public std::enable_shared_from_this<TrustStore> {
public:
    TrustStore(std::filesystem::path path, std::unique_ptr<TrustStoreDatabase> database);

    const std::string& getId() const override { return id_; }
    ErrorOrObjectResult<std::shared_ptr<IKeyID>> makeKeyId(const std::string& name) override;
    ErrorOrObjectResult<std::shared_ptr<ICertID>> makeCertId(const std::string& name) override;
    CryptoResultCode isKeyPresent(const IKeyID& keyId) override;
    CryptoResultCode storeSymmetricKey(const IKeyID& keyId, std::span<const unsigned char> key) override;
    CryptoResultCode deriveSessionKey(const IKeyID& masterKeyId, const IKeyID& targetKeyId, std::uint8_t length,
                                      std::span<const unsigned char> context,
                                      std::span<const unsigned char> label) override;
    CryptoResultCode removeSymmetricKey(const IKeyID& keyId) override;
    CryptoResultCode removeKeyPair(const IKeyID& keyId) override;
    CryptoResultCode storeRecord(std::uint32_t recordId, std::span<const unsigned char> data) override;
    ErrorOrObjectResult<CryptoBuffer> loadRecord(std::uint32_t recordId) override;
    CryptoResultCode removeRecord(std::uint32_t recordId) override;
    ErrorOrObjectResult<std::vector<TrustStoreItem>> listItems() override;
    CryptoResultCode beginTransaction() override;
    CryptoResultCode commitTransaction() override;
    void rollbackTransaction() override;
    CryptoResultCode storeProperty(const std::string& name, std::span<const unsigned char> data) override;
    ErrorOrObjectResult<CryptoBuffer> loadProperty(const std::string& name) override;
    CryptoResultCode removeAllItems() override;
    CryptoResultCode purgeRemovedItems() override;

    // For the library's own objects (MAC, session secret).
    ErrorOrObjectResult<CryptoBuffer> LoadItem(ItemKind kind, const std::string& name);
    CryptoResultCode ApplyChanges(std::span<const ItemChange> changes, int* removed = nullptr);
    // The key id's name when it belongs to this store, else an error.
    ErrorOrObjectResult<std::string> OwnName(const IKeyID& keyId) const;
    bool MatchesKey(const CryptoBuffer& keyEncryptionKey) const;
    const std::filesystem::path& Path() const { return path_; }
    // Closes the database for good (the store was deleted).
    void MarkDeleted();

private:
    CryptoResultCode RemoveItems(std::span<const ItemChange> changes);

    // Recursive: an open transaction holds it for its thread until it ends.
    mutable std::recursive_mutex mutex_;
    std::unique_lock<std::recursive_mutex> transactionLock_{mutex_, std::defer_lock};
    std::filesystem::path path_;
    std::string id_;
    std::unique_ptr<TrustStoreDatabase> database_;
};

// Path of the database of a trust store id (the id must be a safe name).
std::filesystem::path TrustStorePath(const std::filesystem::path& stateDirectory, const std::string& id);

}  // namespace dornek::sec::crypto

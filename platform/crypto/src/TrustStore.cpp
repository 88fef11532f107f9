/*
 * Offers the symmetric keys, key pairs, records and properties of one trust store on top of its
 * database object, and turns detailed errors into logged result codes. Item writes and removals
 * become ItemChange lists that pass through ApplyChanges, and item reads go through LoadItem. The
 * database is used under mutex_ and only while database_ is set; MarkDeleted empties it, and later
 * operations on it answer kNotFound. Between beginTransaction and its commit or rollback,
 * transactionLock_ keeps the mutex: the same thread goes on working, which needs a recursive
 * mutex, and other threads wait.
 */
#include "TrustStore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

#include "CryptoPrimitives.h"
#include "Names.h"
#include "hvl_logging/HVLLogging.h"

namespace dornek::sec::crypto {
namespace {

// Sizes in bytes: symmetric keys, stored or derived, have 16 to 64 (128 to 512 bits).
// kMaxRecordSize, 65536, limits properties as well as records.
constexpr std::size_t kMinKeySize = 16;
constexpr std::size_t kMaxKeySize = 64;
constexpr std::size_t kMaxRecordSize = std::size_t{64} * 1024;

std::string RecordName(std::uint32_t recordId) { return std::to_string(recordId); }

// The record id of a record name; none for a name this library never writes.
std::optional<std::uint32_t> ParseRecordName(const std::string& name) {
    std::uint32_t recordId = 0;
    const auto* end = name.data() + name.size();
    const auto [rest, error] = std::from_chars(name.data(), end, recordId);
    // Comparing with RecordName leaves one spelling for each id: "7" is record 7, but "007" also
    // parses to 7 and is refused. "7a" stops before the end, and "4294967296" does not fit 32
    // bits.
    if (error != std::errc() || rest != end || RecordName(recordId) != name) return std::nullopt;
    return recordId;
}

// The code for the interface, which has no room for the message: a failure is logged
// here (an absent item is an answer, not a failure).
CryptoResultCode Reported(const CryptoError& error) {
    if (error.code != CryptoResultCode::kNotFound) {
        hvl_logging::HVLLogging::LogError(hvl_logging::HVLLogEntry("CryptoLib: ") << error.message);
    }
    return error.code;
}

CryptoResultCode Reported(const CryptoStatus& status) {
    return status.isError() ? Reported(status.getError()) : CryptoResultCode::kSuccess;
}

}  // namespace

// `id` goes into the file name as it is and has to be a checked name already; "main" gives
// "truststore-main.sqlite".
std::filesystem::path TrustStorePath(const std::filesystem::path& stateDirectory, const std::string& id) {
    return stateDirectory / ("truststore-" + id + ".sqlite");
}

// `database` must not be null. id_ is read from it before it is moved away, which works only while
// id_ is declared before database_ in the class.
TrustStore::TrustStore(std::filesystem::path path, std::unique_ptr<TrustStoreDatabase> database)
    : path_(std::move(path)), id_(database->StoreId()), database_(std::move(database)) {}

// Makes an id without looking into the database, so the named key need not exist yet. The store
// has to be owned by a shared_ptr, otherwise shared_from_this throws.
ErrorOrObjectResult<std::shared_ptr<IKeyID>> TrustStore::makeKeyId(const std::string& name) {
    if (!IsSafeName(name, kMaxItemNameLength)) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "key name must be 1 to 128 letters, digits, '-' or '_'"};
    }
    return std::shared_ptr<IKeyID>(std::make_shared<StoreItemId>(shared_from_this(), id_, name));
}

ErrorOrObjectResult<std::shared_ptr<ICertID>> TrustStore::makeCertId(const std::string& name) {
    if (!IsSafeName(name, kMaxItemNameLength)) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           "certificate name must be 1 to 128 letters, digits, '-' or '_'"};
    }
    return std::shared_ptr<ICertID>(std::make_shared<StoreItemId>(shared_from_this(), id_, name));
}

ErrorOrObjectResult<std::string> TrustStore::OwnName(const IKeyID& keyId) const {
    const auto* own = dynamic_cast<const StoreItemId*>(&keyId);
    // Stores are compared by address, so an id made by another TrustStore object is refused even
    // if both have the same store id. An id of a foreign class fails the cast and is refused too.
    if (own == nullptr || own->Store().get() != this) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           "key id '" + keyId.getName() + "' does not belong to trust store '" + id_ + "'"};
    }
    return own->getName();
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. It takes the same time wherever the bytes differ, so timing tells nothing about the key.
// A deleted store matches no key.
bool TrustStore::MatchesKey(const CryptoBuffer& keyEncryptionKey) const {
    std::lock_guard lock(mutex_);
    return database_ && database_->KeyEncryptionKey().size() == keyEncryptionKey.size() &&
           CRYPTO_memcmp(database_->KeyEncryptionKey().data(), keyEncryptionKey.data(), keyEncryptionKey.size()) == 0;
}

void TrustStore::MarkDeleted() {
    std::lock_guard lock(mutex_);
    // Has to come before the reset, which destroys the database object and with it the chance to
    // tell it how to close.
    if (database_) {
        database_->SkipCheckpointOnClose();
    }
    database_.reset();
}

// A success has to be followed by commitTransaction or rollbackTransaction on the same thread,
// since a mutex can only be released by the thread that locked it. When Begin fails, `lock` goes
// out of scope and nothing stays locked.
CryptoResultCode TrustStore::beginTransaction() {
    std::unique_lock lock(mutex_);
    if (!database_) {
        return CryptoResultCode::kNotFound;
    }
    const auto begun = database_->Begin();
    if (begun.isError()) {
        return Reported(begun);
    }
    // Kept until the transaction ends, so other threads cannot slip calls into it.
    transactionLock_ = std::move(lock);
    return CryptoResultCode::kSuccess;
}

CryptoResultCode TrustStore::commitTransaction() {
    // The thread of the open transaction locks a second time here. Another thread waits until that
    // transaction has ended, then finds transactionLock_ empty and gets kInvalidState.
    std::unique_lock lock(mutex_);
    if (!transactionLock_.owns_lock()) {
        return CryptoResultCode::kInvalidState;
    }
    // A store deleted meanwhile took the transaction with it.
    const auto committed = database_ ? Reported(database_->Commit()) : CryptoResultCode::kNotFound;
    // Released whatever the outcome, so a rollbackTransaction after a failed commit does nothing.
    // `lock` still holds the mutex until the return, which keeps transactionLock_ itself guarded
    // while it changes.
    transactionLock_.unlock();
    return committed;
}

void TrustStore::rollbackTransaction() {
    std::unique_lock lock(mutex_);
    if (!transactionLock_.owns_lock()) {
        return;
    }
    if (database_) {
        database_->Rollback();
    }
    transactionLock_.unlock();
}

CryptoResultCode TrustStore::storeProperty(const std::string& name, std::span<const unsigned char> data) {
    // "kek_check" is a well-formed name and so needs a test of its own to keep callers from
    // overwriting that property. Empty data is accepted.
    if (!IsSafeName(name, kMaxItemNameLength) || name == "kek_check" || data.size() > kMaxRecordSize) {
        return CryptoResultCode::kInvalidArgument;
    }
    std::lock_guard lock(mutex_);
    if (!database_) {
        return CryptoResultCode::kNotFound;
    }
    return Reported(database_->PutProperty(name, data));
}

ErrorOrObjectResult<CryptoBuffer> TrustStore::loadProperty(const std::string& name) {
    if (!IsSafeName(name, kMaxItemNameLength)) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           "property names are 1 to 128 letters, digits, '-' or '_'"};
    }
    std::lock_guard lock(mutex_);
    if (!database_) {
        return CryptoError{CryptoResultCode::kNotFound, "trust store '" + id_ + "' was deleted"};
    }
    return database_->GetProperty(name);
}

CryptoResultCode TrustStore::removeAllItems() {
    std::lock_guard lock(mutex_);
    if (!database_) {
        return CryptoResultCode::kNotFound;
    }
    return Reported(database_->RemoveAll());
}

CryptoResultCode TrustStore::purgeRemovedItems() {
    std::lock_guard lock(mutex_);
    if (!database_) {
        return CryptoResultCode::kNotFound;
    }
    return Reported(database_->PurgeJournal());
}

// Returns the error without logging it; callers that reduce it to a code pass it through Reported.
ErrorOrObjectResult<CryptoBuffer> TrustStore::LoadItem(ItemKind kind, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!database_) {
        return CryptoError{CryptoResultCode::kNotFound, "trust store '" + id_ + "' was deleted"};
    }
    return database_->Get(kind, name);
}

// Hands over the whole list in one Apply call. `removed`, when given, receives the count that
// RemoveItems uses to tell a removal from a miss.
CryptoResultCode TrustStore::ApplyChanges(std::span<const ItemChange> changes, int* removed) {
    std::lock_guard lock(mutex_);
    if (!database_) {
        return CryptoResultCode::kNotFound;
    }
    return Reported(database_->Apply(changes, removed));
}

CryptoResultCode TrustStore::isKeyPresent(const IKeyID& keyId) {
    auto name = OwnName(keyId);
    if (name.isError()) {
        return Reported(name.getError());
    }
    std::lock_guard lock(mutex_);
    if (!database_) {
        return CryptoResultCode::kNotFound;
    }
    // Looks for a symmetric key only: a key pair of the same name does not count. An absent key
    // comes back as kNotFound and is not logged.
    return Reported(database_->Has(ItemKind::kSymmetricKey, name.getObject()));
}

CryptoResultCode TrustStore::storeSymmetricKey(const IKeyID& keyId, std::span<const unsigned char> key) {
    auto name = OwnName(keyId);
    if (name.isError()) {
        return Reported(name.getError());
    }
    if (key.size() < kMinKeySize || key.size() > kMaxKeySize) {
        return CryptoResultCode::kInvalidArgument;
    }
    // ItemChange points to a CryptoBuffer and does not own it, so the caller's span is copied into
    // one that lives until ApplyChanges has returned.
    const CryptoBuffer copy(key.begin(), key.end());
    const ItemChange change{ItemKind::kSymmetricKey, name.getObject(), &copy};
    return ApplyChanges({&change, 1});
}

// Loads the master key, derives `length` bytes from it and stores them under the target name; the
// derived key itself is not returned to the caller. Both ids must belong to this store, and the
// length is checked before the master key is read.
CryptoResultCode TrustStore::deriveSessionKey(const IKeyID& masterKeyId, const IKeyID& targetKeyId, std::uint8_t length,
                                              std::span<const unsigned char> context,
                                              std::span<const unsigned char> label) {
    auto masterName = OwnName(masterKeyId);
    auto targetName = OwnName(targetKeyId);
    if (masterName.isError() || targetName.isError()) {
        return CryptoResultCode::kInvalidArgument;
    }
    if (length < kMinKeySize || length > kMaxKeySize) {
        return CryptoResultCode::kInvalidArgument;
    }
    auto master = LoadItem(ItemKind::kSymmetricKey, masterName.getObject());
    if (master.isError()) {
        return Reported(master.getError());
    }
    // Label goes before context here, the reverse of this method's own parameters. Both are byte
    // spans, so the compiler would not notice a swap, which would silently derive different keys.
    auto derived = primitives::DeriveKbkdfHmacSha256(master.getObject(), label, context, length);
    if (derived.isError()) {
        return Reported(derived.getError());
    }
    const ItemChange change{ItemKind::kSymmetricKey, targetName.getObject(), &derived.getObject()};
    return ApplyChanges({&change, 1});
}

// One removed entry is enough for success: a key pair of which only one half is stored is removed
// without complaint, and kNotFound means that nothing matched.
CryptoResultCode TrustStore::RemoveItems(std::span<const ItemChange> changes) {
    int removed = 0;
    const auto result = ApplyChanges(changes, &removed);
    if (result != CryptoResultCode::kSuccess) {
        return result;
    }
    return removed > 0 ? CryptoResultCode::kSuccess : CryptoResultCode::kNotFound;
}

CryptoResultCode TrustStore::removeSymmetricKey(const IKeyID& keyId) {
    auto name = OwnName(keyId);
    if (name.isError()) {
        return Reported(name.getError());
    }
    const ItemChange change{ItemKind::kSymmetricKey, name.getObject(), nullptr};
    return RemoveItems({&change, 1});
}

CryptoResultCode TrustStore::removeKeyPair(const IKeyID& keyId) {
    auto name = OwnName(keyId);
    if (name.isError()) {
        return Reported(name.getError());
    }
    // Both halves go in one list, and the null value marks each change as a removal.
    const ItemChange changes[] = {{ItemKind::kKeyPairPrivate, name.getObject(), nullptr},
                                  {ItemKind::kKeyPairPublic, name.getObject(), nullptr}};
    return RemoveItems(changes);
}

CryptoResultCode TrustStore::storeRecord(std::uint32_t recordId, std::span<const unsigned char> data) {
    if (data.size() > kMaxRecordSize) {
        return CryptoResultCode::kInvalidArgument;
    }
    const CryptoBuffer copy(data.begin(), data.end());
    // The pointer is set even for an empty record, so storing zero bytes stays different from a
    // removal, which has a null pointer.
    const ItemChange change{ItemKind::kRecord, RecordName(recordId), &copy};
    return ApplyChanges({&change, 1});
}

ErrorOrObjectResult<CryptoBuffer> TrustStore::loadRecord(std::uint32_t recordId) {
    return LoadItem(ItemKind::kRecord, RecordName(recordId));
}

CryptoResultCode TrustStore::removeRecord(std::uint32_t recordId) {
    const ItemChange change{ItemKind::kRecord, RecordName(recordId), nullptr};
    return RemoveItems({&change, 1});
}

ErrorOrObjectResult<std::vector<TrustStoreItem>> TrustStore::listItems() {
    std::unique_lock lock(mutex_);
    if (!database_) {
        return CryptoError{CryptoResultCode::kNotFound, "trust store '" + id_ + "' was deleted"};
    }
    auto rows = database_->List();
    // `rows` is this call's own result, so the mapping and sorting below need not keep other
    // threads waiting.
    lock.unlock();
    if (rows.isError()) {
        return rows.getError();
    }
    std::vector<TrustStoreItem> items;
    for (auto& [kind, name] : rows.getObject()) {
        TrustStoreItem item;
        item.name = std::move(name);
        switch (kind) {
            case ItemKind::kSymmetricKey:
                item.kind = TrustStoreItemKind::kSymmetricKey;
                break;
            case ItemKind::kKeyPairPrivate:
            case ItemKind::kKeyPairPublic:
                item.kind = TrustStoreItemKind::kKeyPair;
                break;
            case ItemKind::kRecord:
                item.kind = TrustStoreItemKind::kRecord;
                if (const auto recordId = ParseRecordName(item.name)) {
                    item.recordId = *recordId;
                    // Leaves the switch, so the item is added below. The `continue` after it
                    // belongs to the loop and skips a record whose name does not parse.
                    break;
                }
                continue;
        }
        items.push_back(std::move(item));
    }
    // Ties references instead of copying the names. The number comes before the name, so record 2
    // sorts ahead of record 10, which a comparison of the texts would reverse.
    const auto key = [](const TrustStoreItem& item) { return std::tie(item.kind, item.recordId, item.name); };
    std::sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // The two halves of a key pair are one item.
    items.erase(std::unique(items.begin(), items.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                items.end());
    return items;
}

}  // namespace dornek::sec::crypto

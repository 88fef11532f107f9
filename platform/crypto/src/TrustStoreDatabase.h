#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "SqliteHandles.h"
#include "dornek/sec/crypto/CryptoAllocator.h"
#include "dornek/sec/crypto/CryptoResult.h"

namespace dornek::sec::crypto {

enum class ItemKind { kSymmetricKey, kKeyPairPrivate, kKeyPairPublic, kRecord };
const char* KindName(ItemKind kind);

// One forward step of the database layout; `sql` runs inside the migration transaction.
struct SchemaStep {
    int version;
    std::string sql;
};
// Every step from an empty file to the current layout, in order.
const std::vector<SchemaStep>& TrustStoreSchema();

// One change of a multi-item transaction; a null plaintext removes the item.
struct ItemChange {
    ItemKind kind;
    std::string name;
    const CryptoBuffer* plaintext;
};

// One trust store file: items sealed with AES-256-GCM under the key-encryption key, the
// item's kind and name as additional data. WAL journal, synchronous=FULL, one transaction
// per call. Not thread-safe; the owner serialises calls.
class TrustStoreDatabase {
public:
    // Opens the database at `path`. With `createIfMissing` a missing (or never completed)
    // database is made; an existing database is never replaced: a damaged file, a newer
    // layout or a different key-encryption key is an error and the file stays untouched.
    static ErrorOrObjectResult<std::unique_ptr<TrustStoreDatabase>> Open(
        const std::filesystem::path& path, const std::string& storeId, CryptoBuffer keyEncryptionKey,
        bool createIfMissing, const std::vector<SchemaStep>& schema = TrustStoreSchema());

    // Opens an existing database for reading only (SQLite read-only and query-only). A
    // database that no writer has open (no WAL file) is read as immutable, so that not even
    // SQLite's shared-memory and journal files appear next to it. A layout that would need
    // a migration is refused, because a read-only open never migrates.
    static ErrorOrObjectResult<std::unique_ptr<TrustStoreDatabase>> OpenReadOnly(
        const std::filesystem::path& path, const std::string& storeId, CryptoBuffer keyEncryptionKey,
        const std::vector<SchemaStep>& schema = TrustStoreSchema());

    const std::string& StoreId() const { return storeId_; }
    const CryptoBuffer& KeyEncryptionKey() const { return kek_; }
    [[nodiscard]] int SchemaVersion();

    // Success when present, kNotFound when absent.
    CryptoStatus Has(ItemKind kind, const std::string& name);
    ErrorOrObjectResult<CryptoBuffer> Get(ItemKind kind, const std::string& name);
    // Kind and name of every item, sorted by kind and name; nothing is unsealed.
    ErrorOrObjectResult<std::vector<std::pair<ItemKind, std::string>>> List();
    // All changes or none; `removed` receives the number of items removed. kNotSupported on
    // a read-only database.
    CryptoStatus Apply(std::span<const ItemChange> changes, int* removed = nullptr);
    // Removes every item, all or nothing.
    CryptoStatus RemoveAll();
    // Values of the store itself, kept in `meta` and sealed under their name.
    CryptoStatus PutProperty(const std::string& name, std::span<const unsigned char> value);
    ErrorOrObjectResult<CryptoBuffer> GetProperty(const std::string& name);

    // One transaction around the following calls: each call becomes a savepoint of it and
    // nothing is synced before Commit. Rollback undoes all of them (a failure is logged:
    // SQLite then rolls back when the connection closes).
    CryptoStatus Begin();
    CryptoStatus Commit();
    void Rollback();
    bool InTransaction() const { return inTransaction_; }
    // The store is about to be deleted: closing skips the checkpoint, which would only write
    // into a file that goes away.
    void SkipCheckpointOnClose();
    // Checkpoints the journal into the database, truncates it and syncs it empty; fails when
    // a reader kept the checkpoint from completing within the busy time-out.
    CryptoStatus PurgeJournal();

private:
    // Runs `work` all-or-nothing: as its own durable transaction, or as a savepoint of the
    // open transaction. `work` returns a CryptoStatus.
    template <typename Work>
    CryptoStatus Atomically(Work&& work);
    TrustStoreDatabase(sqlite::Connection db, std::string storeId, CryptoBuffer kek);
    // Makes the missing database at `path` complete and in WAL mode (true), or finds that
    // another process made it meanwhile (true as well).
    static ErrorOrObjectResult<bool> Build(const std::filesystem::path& path, const std::string& storeId,
                                           const CryptoBuffer& keyEncryptionKey, const std::vector<SchemaStep>& schema);
    // Every schema step after `version`, the key check of a new database and the new version,
    // in one transaction.
    CryptoStatus Migrate(int version, const std::vector<SchemaStep>& schema);
    CryptoError Failure(int sqliteCode, const std::string& what) const;
    CryptoStatus Prepare(bool createIfMissing, const std::vector<SchemaStep>& schema);
    // Notes that the open write removes or replaces key material when it does.
    void NoteRemoval(ItemKind kind, int removedRows);
    // After a commit: purges the journal when that commit (or an earlier one whose purge
    // failed) removed key material; a failed purge is logged and retried with the next commit.
    void PurgeRemovedKeyMaterial();
    ErrorOrObjectResult<int> CheckLayout(bool createIfMissing, int latest);

    sqlite::Connection db_;
    sqlite::StatementCache statements_;  // destroyed before db_ closes
    std::string storeId_;
    CryptoBuffer kek_;
    bool readOnly_ = false;
    bool inTransaction_ = false;
    // Old page images of removed key material may be in the journal.
    bool purgePending_ = false;
};

}  // namespace dornek::sec::crypto

/*
 * Stores named items and properties in an SQLite database, each value sealed with AES-256-GCM
 * under one key-encryption key held by the object. Open builds a missing database under a
 * temporary name, links it into place and prepares the connection, while OpenReadOnly runs the
 * same layout checks without migrating. Item and property changes go through Atomically, as a
 * transaction of their own or as a savepoint inside one opened by Begin. Removing secrets sets
 * purgePending_, and the next commit then empties the WAL and syncs it. Connections use
 * SQLITE_OPEN_NOMUTEX and nothing here locks, so callers must serialize their calls.
 */
#include "TrustStoreDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CryptoPrimitives.h"
#include "FileAccess.h"
#include "hvl_logging/EnumNames.h"
#include "hvl_logging/HVLLogging.h"

namespace dornek::sec::crypto {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

// Row of the meta table that ties a database to its key: Migrate writes it along with the first
// schema, and CheckLayout unseals it on later opens.
constexpr const char* kKekCheckName = "kek_check";
// The text is never compared after unsealing; only the success of the GCM authentication counts.
constexpr const char* kKekCheckPlaintext = "oska trust store key check";

// Binds a sealed value to its row: a blob copied to another kind or name no longer opens. The zero
// byte keeps the two parts apart, so kind "ab" with name "c" differs from "a" with "bc". For
// example, "record" and "7" give 6 + 1 + 1 = 8 bytes. A change to this format makes all stored
// values unreadable.
std::vector<unsigned char> AdditionalData(const std::string& kind, const std::string& name) {
    std::vector<unsigned char> aad(kind.begin(), kind.end());
    aad.push_back(0);
    aad.insert(aad.end(), name.begin(), name.end());
    return aad;
}

}  // namespace

// These strings are persisted twice, in the kind column and in the additional data of the seal, so
// renaming one would orphan the existing rows of that kind.
const char* KindName(ItemKind kind) {
    static constexpr hvl_logging::EnumName<ItemKind> kNames[] = {{ItemKind::kSymmetricKey, "symmetric-key"},
                                                                 {ItemKind::kKeyPairPrivate, "key-pair-private"},
                                                                 {ItemKind::kKeyPairPublic, "key-pair-public"},
                                                                 {ItemKind::kRecord, "record"}};
    return hvl_logging::NameOf(kind, kNames, "unknown");
}

// Steps must be in ascending order and start at 1: callers take the last entry's version as the
// latest, Migrate runs them in list order, and 0 stands for an empty database. Extend the schema
// by appending a step, because a database already at a step's version skips it and would never see
// an edit.
const std::vector<SchemaStep>& TrustStoreSchema() {
    static const std::vector<SchemaStep> schema = {
        {1,
         "CREATE TABLE meta (name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
         "CREATE TABLE items (kind TEXT NOT NULL, name TEXT NOT NULL, sealed BLOB NOT NULL,"
         " PRIMARY KEY (kind, name));"},
    };
    return schema;
}

// The statement cache is built on the handle of db_, so db_ has to be declared before statements_
// in the class. A constructed object is not yet usable: the key and layout are checked only by
// Prepare or CheckLayout.
TrustStoreDatabase::TrustStoreDatabase(sqlite::Connection db, std::string storeId, CryptoBuffer kek)
    : db_(std::move(db)), statements_(db_.get()), storeId_(std::move(storeId)), kek_(std::move(kek)) {}

// Builds an error from an SQLite code plus the connection's current error text, so call it before
// another statement runs on the connection. A code that maps to success becomes kStorageFailure,
// since an error must not carry a success code.
CryptoError TrustStoreDatabase::Failure(int sqliteCode, const std::string& what) const {
    auto code = sqlite::MapError(sqliteCode);
    if (code == CryptoResultCode::kSuccess) {
        code = CryptoResultCode::kStorageFailure;
    }
    return CryptoError{code, "trust store '" + storeId_ + "': " + what + ": " + sqlite::ErrorText(db_.get())};
}

// For a missing file the order is directory, leftover journals, build, directory sync; then new
// and existing files take the same path through open and Prepare. A missing file without
// createIfMissing gives kNotFound and touches nothing on disk.
ErrorOrObjectResult<std::unique_ptr<TrustStoreDatabase>> TrustStoreDatabase::Open(
    const std::filesystem::path& path, const std::string& storeId, CryptoBuffer keyEncryptionKey, bool createIfMissing,
    const std::vector<SchemaStep>& schema) {
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    if (!exists && !createIfMissing) {
        return CryptoError{CryptoResultCode::kNotFound, "trust store '" + storeId + "' does not exist"};
    }
    if (!exists) {
        const auto directory = files::EnsurePrivateDirectory(path.parent_path());
        if (directory.isError()) {
            return CryptoError{CryptoResultCode::kStorageFailure,
                               "trust store '" + storeId + "': " + directory.getError().message};
        }
        // A journal without its database is the leftover of an interrupted deletion; replayed
        // into the new database it would bring deleted items back.
        for (const char* suffix : {"-wal", "-shm"}) {
            const std::string leftover = path.string() + suffix;
            // ENOENT is the normal case. Any other failure ends the creation, because the new
            // database must not meet an old journal.
            if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) {
                return CryptoError{CryptoResultCode::kStorageFailure, "trust store '" + storeId + "': cannot remove " +
                                                                          leftover + ": " + std::strerror(errno)};
            }
        }
        // The key is only lent here, as the final connection below still needs it. Success means
        // that the path names a complete store, possibly one that another process linked first;
        // Prepare checks the key against it either way.
        const auto built = Build(path, storeId, keyEncryptionKey, schema);
        if (built.isError()) {
            return built.getError();
        }
        // A store whose file may vanish on a power loss must not take items.
        const auto synced = files::SyncDirectory(path.parent_path());
        if (synced.isError()) {
            return CryptoError{CryptoResultCode::kStorageFailure,
                               "trust store '" + storeId + "': " + synced.getError().message};
        }
    }
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a file that has vanished in the meantime is an error, not a new
    // empty database.
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Ownership is taken before the result is tested, because SQLite can return a handle that
    // needs closing even when the open fails.
    sqlite::Connection db(raw);
    if (opened != SQLITE_OK) {
        return CryptoError{CryptoResultCode::kStorageFailure, "trust store '" + storeId + "': cannot open " +
                                                                  path.string() + ": " + sqlite::ErrorText(raw)};
    }
    // Waits up to 5000 ms for a lock held by another connection; set before Prepare, whose
    // statements may already meet one.
    sqlite3_busy_timeout(raw, 5000);
    std::unique_ptr<TrustStoreDatabase> database(
        new TrustStoreDatabase(std::move(db), storeId, std::move(keyEncryptionKey)));
    // createIfMissing still matters for an existing file: one at version 0 without tables is
    // completed when it is true and reported as kNotFound when it is false.
    const auto prepared = database->Prepare(createIfMissing, schema);
    if (prepared.isError()) {
        return prepared.getError();
    }
    // A power cut between a removal and its purge left the old frames in the journal.
    database->purgePending_ = true;
    // A failed purge is only logged. Open still succeeds, and the pending flag stays set so that
    // the next commit tries again.
    database->PurgeRemovedKeyMaterial();
    return database;
}

// A new database is made complete under a name of its own, synced once and linked into place:
// the name then holds either nothing or a whole store, already in WAL mode, and making it
// costs one sync of the file (and the caller's of the directory) instead of a journaled switch
// to WAL and a migration committed through a new WAL.
ErrorOrObjectResult<bool> TrustStoreDatabase::Build(const std::filesystem::path& path, const std::string& storeId,
                                                    const CryptoBuffer& keyEncryptionKey,
                                                    const std::vector<SchemaStep>& schema) {
    // The process id keeps processes that build the same store apart: "a.db" in process 412
    // becomes "a.db.new.412". Within one process, two builds of the same path must not overlap.
    const std::string temporary = path.string() + ".new." + std::to_string(::getpid());
    // Reads errno when called, so nothing that can change errno may run between the failing call
    // and this one.
    const auto failure = [&](const std::string& what) {
        return CryptoError{CryptoResultCode::kStorageFailure,
                           "trust store '" + storeId + "': " + what + " " + temporary + ": " + std::strerror(errno)};
    };
    // The results are ignored because a main file that could not be removed makes the O_EXCL open
    // below fail.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        ::unlink((temporary + suffix).c_str());  // left by an interrupted start of this process id
    }
    {
        // Made here with 0600 so that SQLite (which copies the mode to its -wal and -shm
        // files) never creates them readable by others.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return failure("cannot create");
        }
        ::close(fd);
    }
    {
        // The connection must be closed at the end of this scope: closing the last connection
        // moves the WAL into the main file and removes it, so the sync and the link below deal
        // with one complete file.
        sqlite3* raw = nullptr;
        const int opened =
            sqlite3_open_v2(temporary.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite::Connection db(raw);
        if (opened != SQLITE_OK) {
            ::unlink(temporary.c_str());
            return CryptoError{CryptoResultCode::kStorageFailure, "trust store '" + storeId + "': cannot open " +
                                                                      temporary + ": " + sqlite::ErrorText(raw)};
        }
        // Takes its own copy of the key, which is gone again with this short-lived object.
        TrustStoreDatabase database(std::move(db), storeId, keyEncryptionKey);
        // Nothing of it counts before the link, so no journal and no sync while it is built.
        CryptoStatus built;
        // With the journal off, a failed step cannot be rolled back, which is why an error below
        // deletes the whole file.
        for (const char* pragma : {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA secure_delete=ON"}) {
            const int result = sqlite::Execute(database.db_.get(), pragma);
            // The loop runs on after a failure, but only the first error is kept and reported.
            if (result != SQLITE_OK && !built.isError()) {
                built = database.Failure(result, pragma);
            }
        }
        if (!built.isError()) {
            // Starting from 0 runs every schema step and also writes the key check value.
            built = database.Migrate(0, schema);
        }
        if (!built.isError()) {
            sqlite::Statement journal(database.db_.get(), "PRAGMA journal_mode=WAL");
            if (journal.Step() != SQLITE_ROW || journal.ColumnText(0) != "wal") {
                built = database.Failure(SQLITE_ERROR, "cannot switch a new database to the WAL journal");
            }
        }
        if (built.isError()) {
            ::unlink(temporary.c_str());
            return built.getError();
        }
    }
    // SQLite ran with synchronous=OFF and synced nothing. An fsync through a fresh descriptor
    // covers the file's data no matter which descriptor wrote it.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!synced) {
        const auto error = failure("cannot sync");
        ::unlink(temporary.c_str());
        return error;
    }
    // Never replaces: a store another process made meanwhile is the one to open.
    const int linked = ::link(temporary.c_str(), path.c_str());
    // Saved because the unlink may overwrite errno; it is put back below for the failure lambda.
    const int linkError = errno;
    ::unlink(temporary.c_str());
    // EEXIST counts as success: the other process's store stays and the one built here is dropped
    // with its temporary name. After a successful link the file lives on under the final path.
    if (linked != 0 && linkError != EEXIST) {
        errno = linkError;
        return failure("cannot link");
    }
    return true;
}

namespace {

// A file: URI of the path; every byte outside the unreserved set is percent-encoded, so that
// no character of the path can add or change URI parameters.
std::string FileUri(const std::filesystem::path& path, bool immutable) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // index kHex out of range. The path "/a b?" becomes "file:/a%20b%3F" before the parameters are
    // added.
    for (const unsigned char c : path.string()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            uri += static_cast<char>(c);
        } else {
            // High half first, then low half: '?' is 0x3F, so 3 gives '3' and 15 gives 'F'.
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    // immutable=1 makes SQLite skip locking and change detection, so it is valid only while
    // nothing writes to the file.
    uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return uri;
}

}  // namespace

// Serves reading beside or without a running writer. It creates and migrates nothing, so a store
// that is missing, empty or of another schema version is refused.
ErrorOrObjectResult<std::unique_ptr<TrustStoreDatabase>> TrustStoreDatabase::OpenReadOnly(
    const std::filesystem::path& path, const std::string& storeId, CryptoBuffer keyEncryptionKey,
    const std::vector<SchemaStep>& schema) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return CryptoError{CryptoResultCode::kNotFound, "trust store '" + storeId + "' does not exist"};
    }
    // Without a WAL file no writer has the database open and everything committed is in the
    // main file; with one, SQLite must read the journal too.
    const bool immutable = !std::filesystem::exists(path.string() + "-wal", error);
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(FileUri(path, immutable).c_str(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::Connection db(raw);
    if (opened != SQLITE_OK) {
        return CryptoError{
            CryptoResultCode::kStorageFailure,
            "trust store '" + storeId + "': cannot open " + path.string() + " for reading: " + sqlite::ErrorText(raw)};
    }
    sqlite3_busy_timeout(raw, 5000);
    std::unique_ptr<TrustStoreDatabase> database(
        new TrustStoreDatabase(std::move(db), storeId, std::move(keyEncryptionKey)));
    // Makes Atomically, Begin and PurgeJournal refuse before they issue any SQL.
    database->readOnly_ = true;
    // query_only lets SQLite itself reject writes, beneath the readOnly_ checks. Both settings are
    // in force before the first query reads the file's contents.
    for (const char* pragma : {"PRAGMA query_only=ON", "PRAGMA trusted_schema=OFF"}) {
        const int result = sqlite::Execute(database->db_.get(), pragma);
        if (result != SQLITE_OK) {
            return database->Failure(result, pragma);
        }
    }
    const int latest = schema.empty() ? 0 : schema.back().version;
    // With false, an empty database at version 0 comes back as kNotFound, just like a missing
    // file.
    const auto checked = database->CheckLayout(false, latest);
    if (checked.isError()) {
        return checked.getError();
    }
    const int version = checked.getObject();
    // CheckLayout has already refused newer versions, so past this test the version equals the
    // latest. A file at version 1 under a schema ending at 2 stops here.
    if (version < latest) {
        return CryptoError{CryptoResultCode::kUnsupportedSchemaVersion,
                           "trust store '" + storeId + "' has the older schema version " + std::to_string(version) +
                               " and is migrated to " + std::to_string(latest) +
                               " only when the service opens it; a read-only open never migrates"};
    }
    return database;
}

// Returns -1 when the version cannot be read, because 0 is a valid answer for an empty database.
int TrustStoreDatabase::SchemaVersion() {
    sqlite::Statement statement(db_.get(), "PRAGMA user_version");
    return statement.Step() == SQLITE_ROW ? static_cast<int>(statement.ColumnInt(0)) : -1;
}

// The schema version and, for an existing layout, its integrity and the key check; a
// newer layout, a foreign database or a wrong key is refused.
ErrorOrObjectResult<int> TrustStoreDatabase::CheckLayout(bool createIfMissing, int latest) {
    // For refusals based on what the database contains; unlike Failure it adds no SQLite error
    // text, as no SQLite call failed.
    auto refuse = [&](CryptoResultCode code, const std::string& what) {
        return CryptoError{code, "trust store '" + storeId_ + "'" + what};
    };
    sqlite::Statement versionQuery(db_.get(), "PRAGMA user_version");
    const int versionStep = versionQuery.Step();
    if (versionStep != SQLITE_ROW) {
        return Failure(versionStep, "cannot read the schema version");
    }
    const int version = static_cast<int>(versionQuery.ColumnInt(0));
    // This comes before any look at the tables, since nothing can be assumed about the layout of a
    // newer version.
    if (version > latest) {
        return refuse(CryptoResultCode::kUnsupportedSchemaVersion, " has schema version " + std::to_string(version) +
                                                                       ", newer than the supported version " +
                                                                       std::to_string(latest) + "; refusing to use it");
    }

    // SQLite reports user_version 0 for a fresh file, but also for any database that never set it.
    // Only the table count tells an empty file from a foreign one.
    if (version == 0) {
        sqlite::Statement tables(db_.get(), "SELECT count(*) FROM sqlite_master");
        const int tablesStep = tables.Step();
        if (tablesStep != SQLITE_ROW) {
            return Failure(tablesStep, "cannot read the database layout");
        }
        if (tables.ColumnInt(0) != 0) {
            return refuse(CryptoResultCode::kCorruptStore, ": the database file is not a trust store");
        }
        if (!createIfMissing) {
            // The leftover of a creation that never committed.
            return refuse(CryptoResultCode::kNotFound, " does not exist");
        }
        // Returns ahead of the key check, because an empty database has no meta table yet; Migrate
        // writes the check value.
        return version;
    }

    sqlite::Statement check(db_.get(), "PRAGMA quick_check");
    const int checkStep = check.Step();
    if (checkStep != SQLITE_ROW) {
        return Failure(checkStep, "integrity check failed");
    }
    if (check.ColumnText(0) != "ok") {
        return refuse(CryptoResultCode::kCorruptStore, ": the database is damaged: " + check.ColumnText(0));
    }
    sqlite::Statement kekCheck(db_.get(), "SELECT value FROM meta WHERE name = ?1");
    kekCheck.Bind(1, std::string(kKekCheckName));
    const int kekStep = kekCheck.Step();
    if (kekStep != SQLITE_ROW) {
        // SQLITE_DONE means the query worked and found no row, which is a different case from a
        // read error.
        if (kekStep == SQLITE_DONE) {
            return refuse(CryptoResultCode::kCorruptStore, ": the key check value is missing; the database is damaged");
        }
        return Failure(kekStep, "cannot read the key check value");
    }
    const auto aad = AdditionalData("meta", kKekCheckName);
    // GCM gives the same failure for a wrong key and for altered bytes; since the integrity check
    // has passed by now, it is reported as a wrong key.
    auto opened = primitives::OpenAes256Gcm(kek_, aad, kekCheck.ColumnBlob(0));
    if (opened.isError()) {
        return refuse(CryptoResultCode::kWrongKeyEncryptionKey,
                      " was sealed under a different key-encryption key; check the trust store key setting");
    }
    return version;
}

// Checks first and writes afterwards, so a refused database keeps its journal mode and schema
// unchanged.
CryptoStatus TrustStoreDatabase::Prepare(bool createIfMissing, const std::vector<SchemaStep>& schema) {
    const int latest = schema.empty() ? 0 : schema.back().version;

    // The statements of the checks are finished when they return: one left active would hold
    // a read transaction open and block the journal switch below.
    const auto checked = CheckLayout(createIfMissing, latest);
    if (checked.isError()) {
        return checked.getError();
    }
    const int version = checked.getObject();

    // Connection settings; only the first makes a write (once, when the file is new).
    {
        sqlite::Statement journal(db_.get(), "PRAGMA journal_mode=WAL");
        if (journal.Step() != SQLITE_ROW || journal.ColumnText(0) != "wal") {
            return Failure(SQLITE_ERROR, "cannot switch to the WAL journal");
        }
    }
    // These settings belong to the connection and are not stored in the file, so every writing
    // open must repeat them. secure_delete overwrites deleted content with zeros, and PurgeJournal
    // relies on synchronous=FULL to have the database file synced before the WAL is truncated.
    for (const char* pragma : {"PRAGMA synchronous=FULL", "PRAGMA secure_delete=ON", "PRAGMA trusted_schema=OFF"}) {
        const int result = sqlite::Execute(db_.get(), pragma);
        if (result != SQLITE_OK) {
            return Failure(result, pragma);
        }
    }
    // A store fresh from Build is already at the latest version and ends here.
    if (version == latest) {
        return {};
    }
    return Migrate(version, schema);
}

// Runs the steps above the given version: from 1 with steps 1, 2 and 3 it runs 2 and 3 and sets 3.
// The version must be the one the file really has. Returns ahead of Commit leave the undoing to
// the Transaction object.
CryptoStatus TrustStoreDatabase::Migrate(int version, const std::vector<SchemaStep>& schema) {
    const int latest = schema.empty() ? 0 : schema.back().version;
    // Forward migration, all steps in one transaction: an interruption leaves the old
    // version intact.
    sqlite::Transaction transaction(statements_);
    if (transaction.BeginResult() != SQLITE_OK) {
        return Failure(transaction.BeginResult(), "cannot begin the schema migration");
    }
    for (const auto& step : schema) {
        if (step.version <= version) {
            continue;
        }
        const int result = sqlite::Execute(db_.get(), step.sql);
        if (result != SQLITE_OK) {
            return Failure(result, "schema step to version " + std::to_string(step.version) + " failed");
        }
    }
    // Only a new database gets the value. An upgraded one keeps its own, which CheckLayout has
    // just unsealed with this key.
    if (version == 0) {
        const auto aad = AdditionalData("meta", kKekCheckName);
        auto sealed = primitives::SealAes256Gcm(kek_, aad, primitives::AsBytes(kKekCheckPlaintext));
        if (sealed.isError()) {
            return CryptoError{sealed.getError().code, "trust store '" + storeId_ + "': " + sealed.getError().message};
        }
        sqlite::Statement insert(db_.get(), "INSERT INTO meta (name, value) VALUES (?1, ?2)");
        insert.Bind(1, std::string(kKekCheckName));
        insert.Bind(2, sealed.getObject());
        const int inserted = insert.Step();
        if (inserted != SQLITE_DONE) {
            return Failure(inserted, "cannot store the key check value");
        }
    }
    const int versionSet = sqlite::Execute(db_.get(), "PRAGMA user_version=" + std::to_string(latest));
    if (versionSet != SQLITE_OK) {
        return Failure(versionSet, "cannot set the schema version");
    }
    const int committed = transaction.Commit();
    if (committed != SQLITE_OK) {
        return Failure(committed, "cannot commit the schema migration");
    }
    if (version != 0) {
        HVLLogging::LogInfo(HVLLogEntry("CryptoLib: ")
                            << "trust store '" << storeId_ << "' migrated from schema version " << version << " to "
                            << latest);
    }
    return {};
}

// Looks only for the row and does not unseal it, so success does not promise that Get can open the
// value.
CryptoStatus TrustStoreDatabase::Has(ItemKind kind, const std::string& name) {
    sqlite::Statement query(statements_, "SELECT 1 FROM items WHERE kind = ?1 AND name = ?2");
    query.Bind(1, std::string(KindName(kind)));
    query.Bind(2, name);
    const int step = query.Step();
    if (step == SQLITE_ROW) {
        return {};
    }
    if (step == SQLITE_DONE) {
        return CryptoStatus::Error(CryptoResultCode::kNotFound,
                                   "trust store '" + storeId_ + "': no " + KindName(kind) + " '" + name + "'");
    }
    return Failure(step, "cannot look up an item");
}

ErrorOrObjectResult<CryptoBuffer> TrustStoreDatabase::Get(ItemKind kind, const std::string& name) {
    const std::string kindName = KindName(kind);
    sqlite::Statement query(statements_, "SELECT sealed FROM items WHERE kind = ?1 AND name = ?2");
    query.Bind(1, kindName);
    query.Bind(2, name);
    const int step = query.Step();
    if (step == SQLITE_DONE) {
        return CryptoError{CryptoResultCode::kNotFound,
                           "trust store '" + storeId_ + "': no " + kindName + " '" + name + "'"};
    }
    if (step != SQLITE_ROW) {
        return Failure(step, "cannot read an item");
    }
    // The additional data comes from the requested kind and name and not from the row, so a blob
    // that was sealed for another item fails here.
    auto opened = primitives::OpenAes256Gcm(kek_, AdditionalData(kindName, name), query.ColumnBlob(0));
    if (opened.isError()) {
        return CryptoError{opened.getError().code, "trust store '" + storeId_ + "': " + kindName + " '" + name +
                                                       "': " + opened.getError().message};
    }
    return opened;
}

ErrorOrObjectResult<std::vector<std::pair<ItemKind, std::string>>> TrustStoreDatabase::List() {
    // A new ItemKind must be added here as well as in KindName, or its items are left out of the
    // list.
    static constexpr ItemKind kKinds[] = {ItemKind::kSymmetricKey, ItemKind::kKeyPairPrivate, ItemKind::kKeyPairPublic,
                                          ItemKind::kRecord};
    // One query for all kinds; a kind this library does not know is not listed.
    std::vector<std::pair<ItemKind, std::string>> items;
    sqlite::Statement query(statements_, "SELECT kind, name FROM items");
    int step = query.Step();
    for (; step == SQLITE_ROW; step = query.Step()) {
        const std::string kindName = query.ColumnText(0);
        for (const auto kind : kKinds) {
            if (kindName == KindName(kind)) {
                items.emplace_back(kind, query.ColumnText(1));
                break;
            }
        }
    }
    // A loop that ends with anything but SQLITE_DONE was cut short, and the partial list is
    // discarded.
    if (step != SQLITE_DONE) {
        return Failure(step, "cannot list the items");
    }
    // The query has no ORDER BY; the pairs sort by enum value of the kind and then by name, which
    // gives callers a stable order.
    std::sort(items.begin(), items.end());
    return items;
}

// Runs work once, so that its changes take effect together or not at all. Without an open
// transaction it begins and commits its own; inside one it uses a savepoint, and the changes
// become final only with Commit.
template <typename Work>
CryptoStatus TrustStoreDatabase::Atomically(Work&& work) {
    if (readOnly_) {
        return CryptoStatus::Error(CryptoResultCode::kNotSupported,
                                   "trust store '" + storeId_ + "' is open for reading only");
    }
    if (inTransaction_) {
        const int begun = sqlite::Execute(statements_, "SAVEPOINT call");
        if (begun != SQLITE_OK) {
            return Failure(begun, "cannot begin a savepoint");
        }
        CryptoStatus result = work();
        // After some errors, such as a full disk, SQLite ends the whole transaction, and the
        // savepoint goes with it. Clearing the flag makes a later Commit fail with kInvalidState,
        // so the caller does not take the lost changes for stored.
        if (result.isError() && !sqlite::InTransaction(db_.get())) {
            inTransaction_ = false;  // SQLite rolled the whole transaction back itself
            return result;
        }
        // A failed call undoes only itself; when even that fails, the whole transaction goes,
        // so that no part of a failed call can be committed.
        const int undone = result.isError() ? sqlite::Execute(statements_, "ROLLBACK TO call") : SQLITE_OK;
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so it has to be
        // released in both cases.
        const int released = undone == SQLITE_OK ? sqlite::Execute(statements_, "RELEASE call") : undone;
        if (released != SQLITE_OK) {
            // The message is built before Rollback runs another statement and changes the
            // connection's error text.
            const CryptoError failure = Failure(released, "cannot close a savepoint; the transaction is rolled back");
            Rollback();
            // The error from work tells the caller more than the follow-up one, so it takes
            // precedence.
            return result.isError() ? result : failure;
        }
        return result;
    }
    sqlite::Transaction transaction(statements_);
    if (transaction.BeginResult() != SQLITE_OK) {
        return Failure(transaction.BeginResult(), "cannot begin a transaction");
    }
    CryptoStatus result = work();
    if (result.isError()) {
        return result;
    }
    const int committed = transaction.Commit();
    if (committed != SQLITE_OK) {
        return Failure(committed, "cannot commit");
    }
    // Possible only after the commit, as a checkpoint cannot run inside a write transaction. Its
    // failure does not change the result, because the changes are already stored.
    PurgeRemovedKeyMaterial();
    return {};
}

// Applies the changes in order, so the last one for an item wins; a null plaintext means removal.
// Removing a missing item is no error and counts 0. Replacing a, removing a present b and removing
// an absent c reports 1, as replacements are not counted. On failure *removed is left untouched.
CryptoStatus TrustStoreDatabase::Apply(std::span<const ItemChange> changes, int* removed) {
    int removedCount = 0;
    auto result = Atomically([&]() -> CryptoStatus {
        for (const auto& change : changes) {
            const std::string kindName = KindName(change.kind);
            if (change.plaintext != nullptr) {
                // A replaced secret is removed as well.
                NoteRemoval(change.kind, Has(change.kind, change.name).isError() ? 0 : 1);
                auto sealed = primitives::SealAes256Gcm(kek_, AdditionalData(kindName, change.name), *change.plaintext);
                if (sealed.isError()) {
                    return CryptoError{sealed.getError().code,
                                       "trust store '" + storeId_ + "': " + sealed.getError().message};
                }
                sqlite::Statement upsert(statements_,
                                         "INSERT OR REPLACE INTO items (kind, name, sealed) VALUES (?1, ?2, ?3)");
                upsert.Bind(1, kindName);
                upsert.Bind(2, change.name);
                upsert.Bind(3, sealed.getObject());
                const int step = upsert.Step();
                if (step != SQLITE_DONE) {
                    return Failure(step, "cannot store " + kindName + " '" + change.name + "'");
                }
            } else {
                sqlite::Statement erase(statements_, "DELETE FROM items WHERE kind = ?1 AND name = ?2");
                erase.Bind(1, kindName);
                erase.Bind(2, change.name);
                const int step = erase.Step();
                if (step != SQLITE_DONE) {
                    return Failure(step, "cannot remove " + kindName + " '" + change.name + "'");
                }
                // sqlite3_changes describes the latest INSERT, UPDATE or DELETE, so it is read
                // before the next change runs. With (kind, name) as primary key it is 0 or 1 here.
                removedCount += sqlite3_changes(db_.get());
                NoteRemoval(change.kind, sqlite3_changes(db_.get()));
            }
        }
        return {};
    });
    if (!result.isError() && removed != nullptr) {
        *removed = removedCount;
    }
    return result;
}

// Empties only the items table; the properties and the key check value in meta stay, so the store
// can still be opened with the same key.
CryptoStatus TrustStoreDatabase::RemoveAll() {
    return Atomically([&]() -> CryptoStatus {
        const int result = sqlite::Execute(statements_, "DELETE FROM items");
        if (result != SQLITE_OK) {
            return Failure(result, "cannot remove the items");
        }
        // The count covers all kinds, so it is noted under a secret kind: even one removed row
        // leads to a purge.
        NoteRemoval(ItemKind::kSymmetricKey, sqlite3_changes(db_.get()));
        return {};
    });
}

CryptoStatus TrustStoreDatabase::PutProperty(const std::string& name, std::span<const unsigned char> value) {
    return Atomically([&]() -> CryptoStatus {
        const CryptoBuffer plaintext(value.begin(), value.end());
        // "meta" is none of the KindName strings, so a sealed property cannot pass for an item,
        // nor an item for a property.
        auto sealed = primitives::SealAes256Gcm(kek_, AdditionalData("meta", name), plaintext);
        if (sealed.isError()) {
            return CryptoError{sealed.getError().code, "trust store '" + storeId_ + "': " + sealed.getError().message};
        }
        sqlite::Statement upsert(statements_, "INSERT OR REPLACE INTO meta (name, value) VALUES (?1, ?2)");
        upsert.Bind(1, name);
        upsert.Bind(2, sealed.getObject());
        const int step = upsert.Step();
        if (step != SQLITE_DONE) {
            return Failure(step, "cannot store property '" + name + "'");
        }
        return {};
    });
}

// Unseals with the same "meta" additional data that PutProperty used. A missing row gives
// kNotFound, while a value that fails to unseal keeps the error code of the decryption.
ErrorOrObjectResult<CryptoBuffer> TrustStoreDatabase::GetProperty(const std::string& name) {
    sqlite::Statement query(statements_, "SELECT value FROM meta WHERE name = ?1");
    query.Bind(1, name);
    const int step = query.Step();
    if (step == SQLITE_DONE) {
        return CryptoError{CryptoResultCode::kNotFound, "trust store '" + storeId_ + "': no property '" + name + "'"};
    }
    if (step != SQLITE_ROW) {
        return Failure(step, "cannot read a property");
    }
    auto opened = primitives::OpenAes256Gcm(kek_, AdditionalData("meta", name), query.ColumnBlob(0));
    if (opened.isError()) {
        return CryptoError{opened.getError().code,
                           "trust store '" + storeId_ + "': property '" + name + "': " + opened.getError().message};
    }
    return opened;
}

// Opens the transaction that later calls join through savepoints, until Commit or Rollback. It
// does not nest: a second Begin gives kInvalidState.
CryptoStatus TrustStoreDatabase::Begin() {
    if (readOnly_) {
        return CryptoStatus::Error(CryptoResultCode::kNotSupported,
                                   "trust store '" + storeId_ + "' is open for reading only");
    }
    if (inTransaction_) {
        return CryptoStatus::Error(CryptoResultCode::kInvalidState,
                                   "trust store '" + storeId_ + "': a transaction is open already");
    }
    // IMMEDIATE takes the write lock at once, so another writer causes a wait or an error here and
    // not halfway through the changes.
    const int begun = sqlite::Execute(statements_, "BEGIN IMMEDIATE");
    if (begun != SQLITE_OK) {
        return Failure(begun, "cannot begin a transaction");
    }
    inTransaction_ = true;
    return {};
}

CryptoStatus TrustStoreDatabase::Commit() {
    if (!inTransaction_) {
        return CryptoStatus::Error(CryptoResultCode::kInvalidState,
                                   "trust store '" + storeId_ + "': no transaction is open");
    }
    const int committed = sqlite::Execute(statements_, "COMMIT");
    if (committed != SQLITE_OK) {
        // A failed COMMIT can leave the transaction open, so it is rolled back; the error is
        // captured first because the rollback runs another statement.
        const CryptoError failure = Failure(committed, "cannot commit");
        Rollback();
        return failure;
    }
    // Must be cleared before the purge, which does nothing while a transaction is marked as open.
    inTransaction_ = false;
    PurgeRemovedKeyMaterial();
    return {};
}

// Does nothing when no transaction is open, so it can be called after any failure. It returns no
// status, and a failed ROLLBACK is only logged.
void TrustStoreDatabase::Rollback() {
    if (!inTransaction_) {
        return;
    }
    inTransaction_ = false;
    if (!sqlite::InTransaction(db_.get())) {
        return;  // SQLite rolled back itself (a full disk, an I/O error): nothing is left to undo
    }
    const int rolledBack = sqlite::Execute(statements_, "ROLLBACK");
    if (rolledBack != SQLITE_OK) {
        HVLLogging::LogError(HVLLogEntry("CryptoLib: ") << Failure(rolledBack, "cannot roll back").message);
    }
}

// Normally the last connection to close moves the WAL into the database and deletes it; with this
// setting, closing this connection leaves the journal as it is.
void TrustStoreDatabase::SkipCheckpointOnClose() {
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Moves the WAL into the database, truncates it to zero bytes and syncs it. purgePending_ is
// cleared only when the journal is absent or its truncation is synced; after an error it keeps its
// value, so a pending purge is tried again.
CryptoStatus TrustStoreDatabase::PurgeJournal() {
    if (readOnly_ || inTransaction_) {
        return CryptoStatus::Error(CryptoResultCode::kInvalidState,
                                   "trust store '" + storeId_ + "': cannot purge the journal now");
    }
    const std::string journal = std::string(sqlite3_db_filename(db_.get(), "main")) + "-wal";
    struct stat status {};
    const bool present = ::stat(journal.c_str(), &status) == 0;
    if (!present && errno == ENOENT) {
        purgePending_ = false;  // no journal: nothing to checkpoint or sync
        return {};
    }
    // An empty journal needs no checkpoint; but while a purge is pending its truncation may be
    // one whose sync failed, and then the sync below is what makes it durable.
    if (!present || status.st_size != 0) {
        // RESTART and TRUNCATE wait (busy time-out) for readers of older snapshots, so a short
        // read by oska-session-info delays the purge instead of leaving the journal as it is.
        sqlite::Statement checkpoint(statements_, "PRAGMA wal_checkpoint(TRUNCATE)");
        const int step = checkpoint.Step();
        if (step != SQLITE_ROW) {
            return Failure(step, "cannot checkpoint the journal");
        }
        const int busy = checkpoint.ColumnInt(0);
        const int logged = checkpoint.ColumnInt(1);
        const int moved = checkpoint.ColumnInt(2);
        // The columns are a busy flag, the frames in the log and the frames moved. 0, 0, 0 is a
        // complete truncation; 1, 12, 7 means a reader still needs the log, and 5 frames were not
        // moved.
        if (busy != 0 || logged != moved) {
            return CryptoStatus::Error(
                CryptoResultCode::kStorageFailure,
                "trust store '" + storeId_ + "': the journal is in use by a reader and was not emptied");
        }
    } else if (!purgePending_) {
        return {};  // empty, and emptied durably before
    }
    // The checkpoint synced the database file (synchronous=FULL) before it truncated the
    // journal; the truncation is made durable here, so that no power cut brings the old
    // frames back.
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // The size is checked again through the descriptor being synced: if another connection has
    // written new frames since, the journal is not empty and the purge does not count as done.
    const bool synced = fd >= 0 && ::fstat(fd, &status) == 0 && status.st_size == 0 && ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int syncError = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!synced) {
        return CryptoStatus::Error(CryptoResultCode::kStorageFailure, "trust store '" + storeId_ +
                                                                          "': cannot sync the emptied journal " +
                                                                          journal + ": " + std::strerror(syncError));
    }
    purgePending_ = false;
    return {};
}

// Called inside the transaction, before it is known whether it commits. If it is rolled back the
// flag stays set, which costs at most an unneeded purge later.
void TrustStoreDatabase::NoteRemoval(ItemKind kind, int removedRows) {
    // Public keys and records are no secrets: removing them keeps the fast path.
    if (removedRows > 0 && (kind == ItemKind::kSymmetricKey || kind == ItemKind::kKeyPairPrivate)) {
        purgePending_ = true;
    }
}

void TrustStoreDatabase::PurgeRemovedKeyMaterial() {
    // While a transaction opened by Begin is running, the purge is left to Commit.
    if (!purgePending_ || inTransaction_) {
        return;
    }
    const auto purged = PurgeJournal();
    if (purged.isError()) {
        // The commit stands; what it removed stays readable in the journal until a later
        // commit or the next open purges it, and the operator is told.
        HVLLogging::LogError(HVLLogEntry("CryptoLib: ")
                             << purged.getError().message
                             << "; removed key material stays in the journal until the next purge");
    }
}

}  // namespace dornek::sec::crypto

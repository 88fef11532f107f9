/*
 * Wraps SQLite's C handles so that statements and transactions clean up after themselves. A
 * Statement either borrows a prepared handle from the StatementCache of its connection or prepares
 * one of its own, and carries the first prepare or bind failure forward to Step. Transaction and
 * the cached form of Execute are built on these borrowed statements, so BEGIN, COMMIT and ROLLBACK
 * are also prepared once and reused. Statements and transactions therefore have to end before
 * their cache, and the cache before the connection.
 */
#include "SqliteHandles.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "hvl_logging/HVLLogging.h"

namespace dornek::sec::crypto::sqlite {

// The low byte is SQLite's primary code; extended codes carry detail above it. SQLITE_CORRUPT_VTAB
// is 267 = 11 + 256, and 267 & 0xFF gives 11, SQLITE_CORRUPT, so it maps to kCorruptStore like the
// plain code.
CryptoResultCode MapError(int sqliteCode) {
    switch (sqliteCode & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return CryptoResultCode::kSuccess;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
            return CryptoResultCode::kCorruptStore;
        default:
            return CryptoResultCode::kStorageFailure;
    }
}

std::string ErrorText(sqlite3* db) {
    if (db == nullptr) {
        return "no database";
    }
    std::string text = sqlite3_errmsg(db);
    // SQLite says only "disk I/O error" or "database or disk is full"; the system's reason
    // and the folder tell the operator what to free or fix.
    // SQLITE_FULL itself stands for ENOSPC; the system's error is kept only for I/O and
    // open failures.
    const int primary = sqlite3_errcode(db) & 0xFF;
    const int system = primary == SQLITE_FULL ? ENOSPC : sqlite3_system_errno(db);
    if (system != 0 && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN)) {
        text += std::string(" (") + std::strerror(system);
        const char* file = sqlite3_db_filename(db, "main");
        // The name is empty for an in-memory or temporary database, which has no folder to report.
        if (file != nullptr && *file != '\0') {
            text += " in " + std::filesystem::path(file).parent_path().string();
        }
        text += ")";
    }
    return text;
}

bool InTransaction(sqlite3* db) { return db != nullptr && sqlite3_get_autocommit(db) == 0; }

StatementCache::~StatementCache() {
    for (auto& [sql, entry] : entries_) {
        sqlite3_finalize(entry.statement);
    }
}

// The pointer returned stays good while further statements are added, because inserting into a
// std::map does not move its nodes. SQL without a statement in it, such as a lone comment,
// prepares with SQLITE_OK and a null handle; it is not cached.
StatementCache::Entry* StatementCache::Take(const char* sql, int& result) {
    auto found = entries_.find(std::string_view(sql));
    if (found == entries_.end()) {
        sqlite3_stmt* statement = nullptr;
        result = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        if (result != SQLITE_OK || statement == nullptr) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        found = entries_.emplace(sql, Entry{statement, false}).first;
    }
    // `result` is left untouched here. Statement passes its prepareResult_, which starts as
    // SQLITE_OK, and by that tells a busy entry from a failed prepare.
    if (found->second.inUse) {
        return nullptr;  // used further up the stack: the caller prepares its own
    }
    found->second.inUse = true;
    result = SQLITE_OK;
    return &found->second;
}

Statement::Statement(sqlite3* db, const char* sql) {
    prepareResult_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
}

Statement::Statement(StatementCache& cache, const char* sql) {
    cached_ = cache.Take(sql, prepareResult_);
    if (cached_ != nullptr) {
        statement_ = cached_->statement;
    } else if (prepareResult_ == SQLITE_OK) {
        // Nested use of the same SQL gets a private handle, since sharing the cached one would
        // reset the outer statement's rows and bindings. cached_ stays null, so the destructor
        // finalizes this handle instead of returning it.
        prepareResult_ = sqlite3_prepare_v2(cache.Db(), sql, -1, &statement_, nullptr);
    }
}

Statement::~Statement() {
    if (cached_ == nullptr) {
        sqlite3_finalize(statement_);
        return;
    }
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    // Cleared last: from here on the next Take may hand out the same handle, which must already be
    // reset and unbound.
    cached_->inUse = false;
}

void Statement::KeepFirstFailure(int result) {
    if (bindResult_ == SQLITE_OK) {
        bindResult_ = result;
    }
}

void Statement::Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before Step.
    KeepFirstFailure(
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

void Statement::Bind(int index, std::span<const unsigned char> blob) {
    KeepFirstFailure(
        sqlite3_bind_blob(statement_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT));
}

int Statement::Step() {
    // Checked before bindResult_: binding to a null handle fails with SQLITE_MISUSE, which would
    // hide the real reason, the failed prepare.
    if (statement_ == nullptr) {
        return prepareResult_;
    }
    return bindResult_ != SQLITE_OK ? bindResult_ : sqlite3_step(statement_);
}

std::int64_t Statement::ColumnInt(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::ColumnText(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    // The length is asked for after the text, as SQLite requires, and keeps embedded zero bytes.
    // SQL NULL becomes an empty string.
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                           : std::string();
}

std::span<const unsigned char> Statement::ColumnBlob(int column) const {
    // The span points into SQLite's own memory and is valid only until the next Step, a type
    // conversion of the column or the end of this Statement; copy what must live longer. SQLite
    // returns a null pointer for a zero-length blob as well as for NULL, so both give an empty
    // span.
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    return data != nullptr ? std::span<const unsigned char>(data, size) : std::span<const unsigned char>();
}

// IMMEDIATE takes the write lock at once, so a busy database shows in BeginResult and not halfway
// through the writes. open_ is computed from beginResult_ and has to stay declared after it.
Transaction::Transaction(StatementCache& statements)
    : statements_(statements), beginResult_(Execute(statements, "BEGIN IMMEDIATE")), open_(beginResult_ == SQLITE_OK) {}

Transaction::~Transaction() {
    // SQLite rolls back itself when the connection closes, but until then the connection
    // would stay inside this transaction.
    // After some failures (a full disk, an I/O error) SQLite has rolled back already.
    if (open_ && InTransaction(statements_.Db()) && Execute(statements_, "ROLLBACK") != SQLITE_OK) {
        hvl_logging::HVLLogging::LogError(hvl_logging::HVLLogEntry("CryptoLib: ")
                                          << "cannot roll back: " << ErrorText(statements_.Db()));
    }
}

int Transaction::Commit() {
    const int result = Execute(statements_, "COMMIT");
    // A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction active; open_
    // then stays true and the destructor rolls back.
    if (result == SQLITE_OK) {
        open_ = false;
    }
    return result;
}

int Execute(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

int Execute(StatementCache& statements, const char* sql) {
    Statement statement(statements, sql);
    const int result = statement.Step();
    return result == SQLITE_DONE || result == SQLITE_ROW ? SQLITE_OK : result;
}

}  // namespace dornek::sec::crypto::sqlite

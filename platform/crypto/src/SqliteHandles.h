#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dornek/sec/crypto/CryptoResult.h"

namespace dornek::sec::crypto::sqlite {

struct ConnectionClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;

// Result of a SQLite call as this library's code: damaged files are kCorruptStore, the
// rest of the failures kStorageFailure.
CryptoResultCode MapError(int sqliteCode);
// sqlite3_errmsg, and for an I/O, full-disk or open failure also the system's reason and
// the database's folder.
std::string ErrorText(sqlite3* db);
// Whether the connection is inside a transaction; false also after SQLite rolled one back
// by itself (it does so on some I/O, full-disk and memory failures).
bool InTransaction(sqlite3* db);

// The statements of one connection, each prepared once: parsing the text costs more than
// running most of them. A cached statement is reset and its bindings cleared after each use,
// so it holds no read transaction and no bound value between uses. Must be destroyed before
// the connection is closed (it finalizes every statement).
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3* Db() const { return db_; }

private:
    friend class Statement;
    struct Entry {
        sqlite3_stmt* statement = nullptr;
        bool inUse = false;
    };
    // The cached statement of `sql`, prepared on first use; nullptr (with `result` set) when
    // it cannot be prepared or is in use already (the caller then prepares its own).
    Entry* Take(const char* sql, int& result);

    sqlite3* db_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// One prepared statement; binds by 1-based index. A failed prepare or bind is kept and
// returned by Step, so each statement has one result to check.
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    // Borrows the cached statement of `sql` for this object's lifetime.
    Statement(StatementCache& cache, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Valid() const { return statement_ != nullptr; }
    int PrepareResult() const { return prepareResult_; }
    void Bind(int index, const std::string& text);
    void Bind(int index, std::span<const unsigned char> blob);
    // SQLITE_ROW, SQLITE_DONE or an error code (also that of a failed prepare or bind).
    [[nodiscard]] int Step();
    std::int64_t ColumnInt(int column) const;
    std::string ColumnText(int column) const;
    std::span<const unsigned char> ColumnBlob(int column) const;

private:
    void KeepFirstFailure(int result);

    sqlite3_stmt* statement_ = nullptr;
    StatementCache::Entry* cached_ = nullptr;
    int prepareResult_ = SQLITE_OK;
    int bindResult_ = SQLITE_OK;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless committed (a failed rollback is logged).
class Transaction {
public:
    explicit Transaction(StatementCache& statements);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    int BeginResult() const { return beginResult_; }
    [[nodiscard]] int Commit();

private:
    StatementCache& statements_;
    int beginResult_;
    bool open_;
};

// Runs SQL text (several statements allowed) without keeping anything prepared.
[[nodiscard]] int Execute(sqlite3* db, const std::string& sql);
// Runs one statement that returns no rows through the cache; SQLITE_OK when it completed.
[[nodiscard]] int Execute(StatementCache& statements, const char* sql);

}  // namespace dornek::sec::crypto::sqlite

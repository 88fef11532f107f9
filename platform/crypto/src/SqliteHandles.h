#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "dornek/sec/crypto/CryptoResult.h"

namespace dornek::sec::crypto::sqlite {

struct ConnectionClose { void operator()(sqlite3* db) const { sqlite3_close_v2(db); } };
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;

// Result of a SQLite call as this library's code: damaged files are kCorruptStore, the
// rest of the failures kStorageFailure.
CryptoResultCode MapError(int sqliteCode);
std::string ErrorText(sqlite3* db);

// One prepared statement; binds by 1-based index. A failed prepare or bind is kept and
// returned by Step, so each statement has one result to check.
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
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
    int prepareResult_ = SQLITE_OK;
    int bindResult_ = SQLITE_OK;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless committed (a failed rollback is logged).
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    int BeginResult() const { return beginResult_; }
    [[nodiscard]] int Commit();

private:
    sqlite3* db_;
    int beginResult_;
    bool open_;
};

[[nodiscard]] int Execute(sqlite3* db, const std::string& sql);

}  // namespace dornek::sec::crypto::sqlite

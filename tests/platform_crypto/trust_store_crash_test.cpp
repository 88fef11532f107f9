/*
 * Checks that a trust store survives the sudden death of its writer. In each round a child process
 * adds numbered records and keys to the same store and logs them, until it is killed at a varying
 * moment. The numbers logged as committed are collected over the rounds. Afterwards the library
 * opens the store with the same key file, and each committed item must be there with its exact
 * content. Finally the database rows are listed directly, and each of them must open too.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "CryptoPrimitives.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/TempDir.h"

namespace dornek::sec::crypto {
namespace {

using namespace std::chrono_literals;

// Derives the bytes from the item number, so nothing has to be passed between the processes. The
// writer must use the same formula: item 2 with size 3 is 07 0e 15, as 2 * 131 + 1 = 263 keeps
// only its low byte, 7.
CryptoBuffer Content(unsigned long n, std::size_t size) {
    CryptoBuffer content(size);
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<unsigned char>((n * 131 + i * 7 + 1) & 0xFF);
    }
    return content;
}

std::set<unsigned long> CommittedItems(const std::string& log) {
    std::set<unsigned long> committed;
    std::istringstream lines(log);
    std::string word;
    unsigned long n = 0;
    std::string line;
    // Reading a line that lacks its newline sets eof. If "committed 12" were cut to "committed 1",
    // counting it would demand an item that this line never reported.
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // A line cut off by the kill has no newline and may be incomplete: skip it.
        if (lines.eof()) {
            break;
        }
        if (fields >> word >> n && word == "committed") {
            committed.insert(n);
        }
    }
    return committed;
}

// Every record and key row in the database file, read with SQLite directly.
std::vector<std::pair<std::string, std::string>> StoredItems(const std::filesystem::path& database) {
    std::vector<std::pair<std::string, std::string>> items;
    sqlite3* db = nullptr;
    // If the file cannot be opened the list stays empty, and the size check in the test fails.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT kind, name FROM items", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // SQLite keeps these texts only until the next step, so they are copied into strings
            // at once.
            items.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                               reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        }
        sqlite3_finalize(statement);
    }
    // Needed after a failed open as well, since SQLite may still have allocated the handle.
    sqlite3_close(db);
    return items;
}

TEST(TrustStoreCrashTest, KilledWritersNeverLoseOrDamageCommittedItems) {
    oska_test::TempDir dir("trust-store-crash");
    const auto keyFile = dir / "kek";
    oska_test::WriteFile(keyFile, std::string(64, 'a'));
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The child must use the same state directory and key file as the settings further down, or
    // the test would open another store.
    const std::map<std::string, std::string> env = {{"OSKA_STATE_DIR", (dir / "state").string()},
                                                    {"OSKA_TRUST_STORE_KEY_FILE", keyFile.string()}};

    std::set<unsigned long> committed;
    std::mt19937 random(20261216);  // fixed seed: the same kill times on every run
    unsigned long next = 0;
    for (int round = 0; round < 12; ++round) {
        const auto log = dir / ("writer-" + std::to_string(round) + ".log");
        oska_test::ChildProcess writer({TRUST_STORE_WRITER, {"OSKA", std::to_string(next)}, env, log});
        // Waiting for the first report ensures that the round has something to check before the
        // kill.
        ASSERT_TRUE(writer.WaitForLog("committed", 10s)) << writer.Log();
        // Gives a delay of 20 to 219 ms, so the kills land at different points of the writer's
        // work.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
        writer.Signal(SIGKILL);
        // A negative code names the signal that ended the process. The log is read only after the
        // exit, when nothing more can be added to it.
        ASSERT_EQ(writer.WaitExitCode(10s), -SIGKILL) << writer.Log();
        const auto roundItems = CommittedItems(writer.Log());
        ASSERT_FALSE(roundItems.empty());
        committed.insert(roundItems.begin(), roundItems.end());
        // The next writer rewrites the item that may have been cut off, so it starts one
        // past the last one reported.
        next = *roundItems.rbegin() + 1;
    }

    CryptoSettings settings{dir / "state", keyFile, {}, dir / "zeph"};
    auto manager = initCryptoLib(settings).getObject()->createTrustStoreManager().takeObject();
    // Looks the store up instead of creating it, so a store that was lost shows as an error.
    auto store = manager->lookupForTrustStore("OSKA");
    ASSERT_FALSE(store.isError()) << store.getError().message;
    auto provider = initCryptoLib(settings).takeObject();

    for (unsigned long n : committed) {
        auto record = store.getObject()->loadRecord(static_cast<std::uint32_t>(n));
        ASSERT_FALSE(record.isError()) << "record " << n << ": " << record.getError().message;
        // Record sizes run from 3 to 7 bytes with the number: item 4 has 3 + 4 = 7.
        EXPECT_EQ(record.getObject(), Content(n, 3 + n % 5)) << "record " << n;
        auto keyId = store.getObject()->makeKeyId("key_" + std::to_string(n)).takeObject();
        auto tag = provider->createMessageAuthenticationCode(kMacTypeHmacSha256, keyId)
                       .takeObject()
                       ->sign(primitives::AsBytes("probe"));
        ASSERT_FALSE(tag.isError()) << "key " << n << ": " << tag.getError().message;
        // The key is checked through its use: the tag made by the store's key must equal one made
        // directly from the expected 32 bytes.
        EXPECT_EQ(tag.getObject(), primitives::HmacSha256(Content(n, 32), primitives::AsBytes("probe")).getObject());
    }

    // Whatever else is in the file (an item committed just before a kill) opens cleanly.
    const auto items = StoredItems(dir / "state" / "truststore-OSKA.sqlite");
    // Each committed number stands for two rows, a record and a key. There may be more, because an
    // item can be stored before its report reaches the log.
    EXPECT_GE(items.size(), 2 * committed.size());
    for (const auto& [kind, name] : items) {
        if (kind == "record") {
            // A record's row name is its number in decimal. Only opening is checked here.
            EXPECT_FALSE(store.getObject()->loadRecord(static_cast<std::uint32_t>(std::stoul(name))).isError()) << name;
        } else {
            auto keyId = store.getObject()->makeKeyId(name).takeObject();
            EXPECT_FALSE(provider->createMessageAuthenticationCode(kMacTypeHmacSha256, keyId)
                             .takeObject()
                             ->sign(primitives::AsBytes("probe"))
                             .isError())
                << name;
        }
    }
}

}  // namespace
}  // namespace dornek::sec::crypto

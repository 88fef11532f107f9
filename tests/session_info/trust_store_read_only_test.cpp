// Read-only opening and item listing of the crypto library's trust stores.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

#include "TrustStore.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_test/TempDir.h"
#include "session_crypto/TrustStoreRecords.h"

namespace {

using namespace dornek::sec::crypto;

// Every file of a directory with its bytes.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& directory) {
    // The map is keyed by file name, so comparing two snapshots does not depend on the order in
    // which the directory is iterated. Added, removed and altered files all make them unequal.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        files[entry.path().filename().string()] = oska_test::ReadFile(entry.path());
    }
    return files;
}

class TrustStoreReadOnlyTest : public ::testing::Test {
protected:
    // Each call initialises the library afresh over the same state directory, so what one manager
    // wrote reaches the next through the files. With no key file given, the store is opened with
    // the key file kept in the state directory.
    std::shared_ptr<ITrustStoreManager> Manager(std::filesystem::path keyFile = {}) const {
        CryptoSettings settings;
        settings.stateDirectory = dir_ / "state";
        settings.keyFile = std::move(keyFile);
        return initCryptoLib(settings).takeObject()->createTrustStoreManager().takeObject();
    }

    // A store sealed under the generated key file, with one item of every kind.
    void Populate() const {
        auto provider = initCryptoLib(CryptoSettings{dir_ / "state", {}, {}, {}}).takeObject();
        auto store = provider->createTrustStoreManager().takeObject()->createTrustStore("OSKA").takeObject();
        const std::vector<unsigned char> key(32, 0x5A);
        // ASSERT_EQ returns from the enclosing function, so this helper has to return void. A
        // failure here ends Populate, not the test that called it.
        ASSERT_EQ(store->storeSymmetricKey(*store->makeKeyId("shared_secret_118").takeObject(), key),
                  CryptoResultCode::kSuccess);
        // 118 is stored before 7, so neither insertion order nor text order, where "118" sorts
        // before "7", could pass for the numeric order the listing test expects.
        ASSERT_EQ(store->storeRecord(118, std::vector<unsigned char>{2, 1, 1}), CryptoResultCode::kSuccess);
        ASSERT_EQ(store->storeRecord(7, std::vector<unsigned char>{0, 0, 1}), CryptoResultCode::kSuccess);
        // The session secret is created on this store, so the generated pair lands next to the
        // other items and is later listed under its one name.
        auto secret = provider->createSessionSecret(store).takeObject();
        ASSERT_EQ(secret->generateOneTimeKeyPair("shared_secret_119", kKeyPairTypeX25519), CryptoResultCode::kSuccess);
    }

    oska_test::TempDir dir_{"trust-store-ro"};
};

TEST_F(TrustStoreReadOnlyTest, ListsKindsAndNamesRefusesChangesAndLeavesEveryFileAsItWas) {
    Populate();
    // Populate's handles are gone by now, so whatever closing the writer did to the files is
    // already part of this snapshot.
    const auto before = Snapshot(dir_ / "state");
    {
        auto store = Manager()->openTrustStoreReadOnly("OSKA");
        ASSERT_FALSE(store.isError()) << store.getError().message;
        auto& readOnly = *store.getObject();
        auto items = readOnly.listItems();
        ASSERT_FALSE(items.isError()) << items.getError().message;
        // Whole tuples in a vector are compared, so a missing, extra or misplaced item fails as
        // well. Items that are not records carry record id 0.
        std::vector<std::tuple<TrustStoreItemKind, std::string, std::uint32_t>> listed;
        for (const auto& item : items.getObject()) {
            listed.emplace_back(item.kind, item.name, item.recordId);
        }
        // Records in numeric order; the two halves of the key pair are one item.
        const decltype(listed) expected = {{TrustStoreItemKind::kSymmetricKey, "shared_secret_118", 0},
                                           {TrustStoreItemKind::kKeyPair, "shared_secret_119", 0},
                                           {TrustStoreItemKind::kRecord, "7", 7},
                                           {TrustStoreItemKind::kRecord, "118", 118}};
        EXPECT_EQ(listed, expected);

        EXPECT_TRUE(oska::common::ReadSecretConfirmationBlob(readOnly, 118));
        const auto keyId = readOnly.makeKeyId("shared_secret_118").takeObject();
        EXPECT_EQ(readOnly.isKeyPresent(*keyId), CryptoResultCode::kSuccess);
        const std::vector<unsigned char> key(32, 1);
        // The arguments are usable ones: a key id that was just found and a 32-byte key. The
        // refusal therefore comes from the read-only mode and not from bad input.
        EXPECT_EQ(readOnly.storeSymmetricKey(*keyId, key), CryptoResultCode::kNotSupported);
        EXPECT_EQ(readOnly.removeSymmetricKey(*keyId), CryptoResultCode::kNotSupported);
        EXPECT_EQ(readOnly.storeRecord(118, std::vector<unsigned char>{0, 0, 0}), CryptoResultCode::kNotSupported);
        // Record 7 exists, so this is not the answer for a missing record.
        EXPECT_EQ(readOnly.removeRecord(7), CryptoResultCode::kNotSupported);
        // Derivation names a second key id for its result, and is refused like the direct writes
        // although its source key is present.
        EXPECT_EQ(readOnly.deriveSessionKey(*keyId, *readOnly.makeKeyId("session_118_0_Mac").takeObject(), 32,
                                            std::vector<unsigned char>{'1'}, std::vector<unsigned char>{'M'}),
                  CryptoResultCode::kNotSupported);
    }
    // Compared after the scope has closed the store, so a write made while closing would show too.
    EXPECT_EQ(Snapshot(dir_ / "state"), before);
}

TEST_F(TrustStoreReadOnlyTest, SeesWhatALiveWriterCommittedWithoutWritingTheDatabase) {
    Populate();
    // The writer stays open until the test ends. When the last connection to an SQLite database
    // closes, the write-ahead log is normally merged into the main file and deleted, and there
    // would be no live log left to read.
    auto writer = Manager()->createTrustStore("OSKA").takeObject();
    const std::vector<unsigned char> key(32, 0x33);
    ASSERT_EQ(writer->storeSymmetricKey(*writer->makeKeyId("session_118_2810_Auth").takeObject(), key),
              CryptoResultCode::kSuccess);
    // This is a precondition for the rest: the log file must exist beside the database while the
    // reader opens it.
    ASSERT_TRUE(std::filesystem::exists(dir_ / "state" / "truststore-OSKA.sqlite-wal"));
    // Only the main database file is compared later. A reader of a database in write-ahead mode
    // may still touch the shared-memory file beside it.
    const auto database = oska_test::ReadFile(dir_ / "state" / "truststore-OSKA.sqlite");

    auto store = Manager()->openTrustStoreReadOnly("OSKA");
    ASSERT_FALSE(store.isError()) << store.getError().message;
    const auto keyId = store.getObject()->makeKeyId("session_118_2810_Auth").takeObject();
    EXPECT_EQ(store.getObject()->isKeyPresent(*keyId), CryptoResultCode::kSuccess);
    // The reader is released before the comparison, so a merge of the log triggered by closing it
    // would be noticed.
    store.getObject().reset();
    EXPECT_EQ(oska_test::ReadFile(dir_ / "state" / "truststore-OSKA.sqlite"), database);
}

// The order of the stages matters. The missing store comes first because Populate creates the
// state directory, and the corrupt database comes last because it overwrites the store for good.
TEST_F(TrustStoreReadOnlyTest, FailuresNameTheirCauseAndCreateNothing) {
    // No store: the state directory is not even made.
    auto missing = Manager()->openTrustStoreReadOnly("OSKA");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.getCode(), CryptoResultCode::kNotFound);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "state"));
    // The state directory still does not exist, yet the answer is not kNotFound: a name that would
    // leave the directory is refused as an argument.
    EXPECT_EQ(Manager()->openTrustStoreReadOnly("../x").getCode(), CryptoResultCode::kInvalidArgument);

    Populate();
    oska_test::WriteFile(dir_ / "other.key", std::string(64, 'c'));
    // Permissions are narrowed only after writing, since the owner could not normally open the
    // file for writing afterwards.
    std::filesystem::permissions(dir_ / "other.key", std::filesystem::perms::owner_read);
    EXPECT_EQ(Manager(dir_ / "other.key")->openTrustStoreReadOnly("OSKA").getCode(),
              CryptoResultCode::kWrongKeyEncryptionKey);

    // Without its key file the store cannot be read, and no new key is generated.
    const auto keyFile = dir_ / "state" / kGeneratedKeyFileName;
    // The key file is moved out of the state directory, not deleted, because the last stage needs
    // it back.
    std::filesystem::rename(keyFile, dir_ / "saved.key");
    auto keyless = Manager()->openTrustStoreReadOnly("OSKA");
    EXPECT_EQ(keyless.getCode(), CryptoResultCode::kKeyEncryptionKeyUnavailable);
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    // With the right key in place again, the next failure can only come from the database file.
    std::filesystem::rename(dir_ / "saved.key", keyFile);

    // The content lacks the header every SQLite database starts with, so the file is present but
    // unreadable as a store.
    oska_test::WriteFile(dir_ / "state" / "truststore-OSKA.sqlite", std::string(8192, 'x'));
    EXPECT_EQ(Manager()->openTrustStoreReadOnly("OSKA").getCode(), CryptoResultCode::kCorruptStore);
}

TEST(TrustStoreNamesTest, ParsesExactlyTheNamesTheServiceMakes) {
    using oska::common::ParseSessionKeyName;
    using oska::common::ParseSharedSecretName;
    // An empty optional means the name is refused, which differs from the valid id 0. 4294967295
    // is the largest 32-bit value and is accepted, while 4294967296 is one too many and must not
    // wrap to 0. Leading zeros are refused, so "shared_secret_0118" is not a second spelling of
    // 118.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> secrets = {
        {"shared_secret_118", 118u}, {"shared_secret_0", 0u},    {"shared_secret_4294967295", 4294967295u},
        {"shared_secret_", {}},      {"shared_secret_0118", {}}, {"shared_secret_4294967296", {}},
        {"shared_secret_12x", {}},   {"shared_secret_-1", {}},   {"session_118_0_Mac", {}}};
    for (const auto& [name, id] : secrets) {
        EXPECT_EQ(ParseSharedSecretName(name), id) << name;
    }
    const auto mac = ParseSessionKeyName("session_118_0_Mac");
    ASSERT_TRUE(mac);
    EXPECT_EQ(std::tie(mac->masterSessionId, mac->sessionId, mac->suffix),
              std::make_tuple(118u, 0u, std::string("Mac")));
    const auto auth = ParseSessionKeyName("session_124_2973_Auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(std::tie(auth->masterSessionId, auth->sessionId, auth->suffix),
              std::make_tuple(124u, 2973u, std::string("Auth")));
    // Each name breaks the pattern in its own way: an empty suffix, one number missing, a leading
    // zero in the first or second number, an empty first number, another prefix, and no suffix at
    // all.
    for (const char* name : {"session_118_0_", "session_118_Auth", "session_0118_1_Auth", "session_118_01_Auth",
                             "session__1_Auth", "shared_secret_118", "session_118_1"}) {
        EXPECT_FALSE(ParseSessionKeyName(name)) << name;
    }
}

}  // namespace

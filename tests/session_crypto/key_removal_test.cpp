/*
 * Checks which keys and records SessionCrypto removes, in what order, and what is left of them on
 * disk. A chain of wrappers passes calls on to the real crypto library: the provider wraps the
 * manager, the manager wraps each store it hands out, and the store notes removals in a recording
 * shared by reference. Tests of order and selection act through recorded_, which uses this chain,
 * while tests of the files act through the plain sut_. Items are put in place and checked through
 * fixture helpers that bypass the recording. The last tests read the SQLite database and its
 * journal directly.
 */
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <set>

#include "SessionCryptoFixture.h"
#include "oska_test/OpensslCli.h"
#include "oska_test/TestCryptoSettings.h"
#include "oska_test/TrustStoreContents.h"
#include "session_crypto/BasicInformationMorva1.h"
#include "session_crypto/SessionCrypto.h"
#include "session_crypto/TrustStoreRecords.h"

namespace oska::session_handler::testing {
namespace {

using namespace dornek::sec::crypto;
using hvl_logging::EHVLLogLevel;
using oska::common::MakeSessionKeyName;

// What the recording store notes and which of its purges fail.
struct StoreRecording {
    std::vector<std::string> removals;  // in call order; a purge of the journal as "purge"
    // Read at each purge, so a test can switch it while the store is in use.
    bool failPurge = false;
};

// Passes every call to the real trust store and notes the removals in call order.
class RemovalRecordingStore final : public ITrustStore {
public:
    // Keeps references into the recording, which therefore has to outlive this store and whatever
    // still holds it.
    RemovalRecordingStore(std::shared_ptr<ITrustStore> inner, StoreRecording& recording)
        : inner_(std::move(inner)), recording_(recording), removals_(recording.removals) {}
    const std::string& getId() const override { return inner_->getId(); }
    ErrorOrObjectResult<std::shared_ptr<IKeyID>> makeKeyId(const std::string& name) override {
        return inner_->makeKeyId(name);
    }
    ErrorOrObjectResult<std::shared_ptr<ICertID>> makeCertId(const std::string& name) override {
        return inner_->makeCertId(name);
    }
    CryptoResultCode isKeyPresent(const IKeyID& keyId) override { return inner_->isKeyPresent(keyId); }
    CryptoResultCode storeSymmetricKey(const IKeyID& keyId, std::span<const unsigned char> key) override {
        return inner_->storeSymmetricKey(keyId, key);
    }
    CryptoResultCode deriveSessionKey(const IKeyID& master, const IKeyID& target, std::uint8_t length,
                                      std::span<const unsigned char> context,
                                      std::span<const unsigned char> label) override {
        return inner_->deriveSessionKey(master, target, length, context, label);
    }
    CryptoResultCode removeSymmetricKey(const IKeyID& keyId) override {
        // Noted after the call and on success alone, so an attempt on an absent key leaves no
        // entry. The bare key name is the entry, whereas records get a "record " prefix, as in
        // "record 117".
        const auto result = inner_->removeSymmetricKey(keyId);
        if (result == CryptoResultCode::kSuccess) {
            removals_.push_back(keyId.getName());
        }
        return result;
    }
    // Passed on without a note: a removed key pair does not show up in the lists the tests
    // compare.
    CryptoResultCode removeKeyPair(const IKeyID& keyId) override { return inner_->removeKeyPair(keyId); }
    CryptoResultCode storeRecord(std::uint32_t id, std::span<const unsigned char> data) override {
        return inner_->storeRecord(id, data);
    }
    ErrorOrObjectResult<CryptoBuffer> loadRecord(std::uint32_t id) override { return inner_->loadRecord(id); }
    CryptoResultCode removeRecord(std::uint32_t id) override {
        const auto result = inner_->removeRecord(id);
        if (result == CryptoResultCode::kSuccess) {
            removals_.push_back("record " + std::to_string(id));
        }
        return result;
    }
    CryptoResultCode beginTransaction() override { return inner_->beginTransaction(); }
    CryptoResultCode commitTransaction() override { return inner_->commitTransaction(); }
    void rollbackTransaction() override { inner_->rollbackTransaction(); }
    CryptoResultCode storeProperty(const std::string& name, std::span<const unsigned char> data) override {
        return inner_->storeProperty(name, data);
    }
    CryptoResultCode removeAllItems() override {
        const auto result = inner_->removeAllItems();
        if (result == CryptoResultCode::kSuccess) {
            removals_.push_back("all items");
        }
        return result;
    }
    // A failing purge stands for one whose checkpoint or sync failed: the journal keeps the
    // removed items.
    CryptoResultCode purgeRemovedItems() override {
        // Noted before the outcome is known, unlike the removals above, so a failed purge appears
        // in the list too. With failPurge set the real store is not called and its journal stays
        // as it is.
        removals_.push_back("purge");
        return recording_.failPurge ? CryptoResultCode::kStorageFailure : inner_->purgeRemovedItems();
    }
    ErrorOrObjectResult<std::vector<TrustStoreItem>> listItems() override { return inner_->listItems(); }

private:
    std::shared_ptr<ITrustStore> inner_;
    StoreRecording& recording_;
    // Refers to the vector inside recording_, so entries made here are what the test sees.
    std::vector<std::string>& removals_;
};

class RecordingManager final : public ITrustStoreManager {
public:
    RecordingManager(std::shared_ptr<ITrustStoreManager> inner, StoreRecording& recording)
        : inner_(std::move(inner)), recording_(recording) {}
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> createTrustStore(const std::string& id) override {
        // Creating and looking up a store both go through Wrap; a store obtained by either route
        // would otherwise escape the recording.
        return Wrap(inner_->createTrustStore(id));
    }
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> lookupForTrustStore(const std::string& id) override {
        return Wrap(inner_->lookupForTrustStore(id));
    }
    CryptoResultCode deleteTrustStore(const std::string& id) override { return inner_->deleteTrustStore(id); }
    ErrorOrObjectResult<std::shared_ptr<IZEPHStore>> lookupForZEPHStore() override {
        return inner_->lookupForZEPHStore();
    }

private:
    ErrorOrObjectResult<std::shared_ptr<ITrustStore>> Wrap(ErrorOrObjectResult<std::shared_ptr<ITrustStore>> result) {
        // An error holds no store to wrap and is handed back unchanged, so the caller sees the
        // real code.
        if (result.isError()) {
            return result;
        }
        // Each call makes a new wrapper, yet all of them append to the same recording, which keeps
        // one common order.
        return std::shared_ptr<ITrustStore>(std::make_shared<RemovalRecordingStore>(result.takeObject(), recording_));
    }
    std::shared_ptr<ITrustStoreManager> inner_;
    StoreRecording& recording_;
};

class RecordingProvider final : public ICryptoServiceProvider {
public:
    RecordingProvider(std::shared_ptr<ICryptoServiceProvider> inner, StoreRecording& recording)
        : inner_(std::move(inner)), recording_(recording) {}
    ErrorOrObjectResult<std::shared_ptr<ITrustStoreManager>> createTrustStoreManager() override {
        return std::shared_ptr<ITrustStoreManager>(
            std::make_shared<RecordingManager>(inner_->createTrustStoreManager().takeObject(), recording_));
    }
    ErrorOrObjectResult<std::shared_ptr<IMessageAuthenticationCode>> createMessageAuthenticationCode(
        std::uint8_t type, const std::shared_ptr<IKeyID>& keyId) override {
        return inner_->createMessageAuthenticationCode(type, keyId);
    }
    ErrorOrObjectResult<std::shared_ptr<ISessionSecret>> createSessionSecret(
        const std::shared_ptr<ITrustStore>&) override {
        // Key agreement is not available through this provider. A test that needs one has to use
        // sut_, as the test of the store's files does.
        return CryptoError{CryptoResultCode::kNotSupported, "not used here"};
    }
    ErrorOrObjectResult<std::shared_ptr<ICertificateHandler>> createCertificateHandler() override {
        return inner_->createCertificateHandler();
    }

private:
    std::shared_ptr<ICryptoServiceProvider> inner_;
    StoreRecording& recording_;
};

class KeyRemovalTest : public SessionCryptoFixture {
protected:
    void SetUp() override {
        SessionCryptoFixture::SetUp();
        auto provider = dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment()).takeObject();
        // The session crypto gets the recording provider, while the basic information works on the
        // unwrapped one, so its calls are not recorded.
        recorded_ = std::make_shared<SessionCrypto>("OSKA", std::make_shared<RecordingProvider>(provider, recording_),
                                                    std::make_shared<dornek::info::BasicInformationMorva1>(provider));
    }
    // Auth and Conf keys of the sessions, in that order per session.
    void PutSessionKeys(unsigned int m, unsigned int firstSession, unsigned int lastSession) const {
        // Both ends are included: 2785 to 2808 gives 24 sessions and 48 keys. The Conf key of a
        // session gets the bytes for s + 1, which sets it apart from the Auth key of the same
        // session.
        for (unsigned int s = firstSession; s <= lastSession; ++s) {
            PutKey(MakeSessionKeyName(m, s, "Auth"), SmsBytes(s));
            PutKey(MakeSessionKeyName(m, s, "Conf"), SmsBytes(s + 1));
        }
    }
    std::vector<std::string> SessionKeyNames(unsigned int m, unsigned int firstSession,
                                             unsigned int lastSession) const {
        // Follows the order of PutSessionKeys, because the tests compare the result with the
        // removals element by element.
        std::vector<std::string> names;
        for (unsigned int s = firstSession; s <= lastSession; ++s) {
            names.push_back(MakeSessionKeyName(m, s, "Auth"));
            names.push_back(MakeSessionKeyName(m, s, "Conf"));
        }
        return names;
    }

    // Declared ahead of the two members below: removals_ is bound to it during construction, and
    // recorded_, whose stores refer to it, is destroyed before it.
    StoreRecording recording_;
    std::vector<std::string>& removals_ = recording_.removals;
    std::shared_ptr<SessionCrypto> recorded_;
};

TEST_F(KeyRemovalTest, ObsoleteMasterSessionIsRemovedRecordFirstAndSecretLast) {
    PutSms(117, true);
    PutKey("session_117_0_Mac", SmsBytes(1));
    // Master session m covers sessions (m - 1) * 24 + 1 to m * 24; for 117 that is 116 * 24 + 1 =
    // 2785 to 117 * 24 = 2808.
    PutSessionKeys(117, 2785, 2808);
    PutSms(118, true);
    PutSms(119, true);
    // 373 = 256 + 117, so an id cut to one byte would be mistaken for 117, and this record would
    // be removed or read in its place.
    PutSms(117 + 256, true);

    // With 119 current, 118 is the previous one and stays, which leaves 117 to be removed.
    recorded_->RemoveObsoleteKeys(119);

    std::vector<std::string> expected = {"record 117", "session_117_0_Mac"};
    const auto sessionKeys = SessionKeyNames(117, 2785, 2808);
    expected.insert(expected.end(), sessionKeys.begin(), sessionKeys.end());
    expected.push_back("shared_secret_117");
    EXPECT_EQ(removals_, expected);
    EXPECT_EQ(sessionKeys.size(), 48u);
    EXPECT_TRUE(
        log_->Contains("SessionCrypto: RemoveObsoleteKeys: SMS removed, id=shared_secret_117", EHVLLogLevel::kWarning));
    EXPECT_TRUE(log_->Contains("SessionCrypto: RemoveObsoleteKeys: SMS cleanup done", EHVLLogLevel::kInfo));
    EXPECT_TRUE(HasKey("shared_secret_118"));
    EXPECT_EQ(Store()->loadRecord(117 + 256).getObject(), CryptoBuffer({2, 1, 1}));
    unsigned int primary = 0;
    // The confirmed secrets of 118, 119 and 373 remain but lie above 117, and the search does not
    // go upwards from the id it is given.
    EXPECT_EQ(recorded_->FindPrimaryMasterSession(117, primary), OskaReturnCodes::eNoSecretAvailable);

    // Master session 373 shares its low byte with 117: removing its record spares 117's.
    ASSERT_EQ(Store()->storeRecord(117, std::vector<unsigned char>{1, 1, 1}), CryptoResultCode::kSuccess);
    ASSERT_EQ(recorded_->RemoveMasterSession(117 + 256), OskaReturnCodes::eOk);
    EXPECT_EQ(Store()->loadRecord(117 + 256).getCode(), CryptoResultCode::kNotFound);
    EXPECT_EQ(Store()->loadRecord(117).getObject(), CryptoBuffer({1, 1, 1}));
}

TEST_F(KeyRemovalTest, OnlyMasterSessionsOlderThanThePreviousOneAreExamined) {
    PutSms(118, true);
    // The single stored secret is the current one, so no older id is even reported as looked up.
    recorded_->RemoveObsoleteKeys(118);
    EXPECT_TRUE(removals_.empty());
    EXPECT_EQ(log_->Count("SMS not found with ID="), 0u);
    EXPECT_TRUE(log_->Contains("SessionCrypto: RemoveObsoleteKeys: SMS cleanup done"));

    log_->Clear();
    PutSms(120, true);  // a newer confirmed secret: 118 is no longer the one to keep
    // With 120 current, 119 is the previous one and is skipped. The examination covers 118, which
    // is found, and 117, which is not, and it does not reach 116.
    recorded_->RemoveObsoleteKeys(120);
    EXPECT_TRUE(log_->Contains("SessionCrypto: RemoveObsoleteKeys: SMS found with ID=shared_secret_118"));
    EXPECT_TRUE(log_->Contains("SessionCrypto: RemoveObsoleteKeys: SMS not found with ID=shared_secret_117"));
    EXPECT_EQ(log_->Count("ID=shared_secret_119"), 0u);
    EXPECT_EQ(log_->Count("ID=shared_secret_116"), 0u);
    // Absent keys are noted quietly, never warned about.
    EXPECT_TRUE(log_->Contains("SessionCrypto: RemoveSymmetricKeyIfExistsSymmetric key not found, id=session_118_0_Mac",
                               EHVLLogLevel::kDebug));
    EXPECT_FALSE(log_->Contains("Failed to remove", EHVLLogLevel::kWarning));
    EXPECT_EQ(removals_, std::vector<std::string>({"record 118", "shared_secret_118"}));
}

// An agreement ahead stores the next master session's secret while the current one is
// still current: no clean-up of the current ids may touch it, nor the current one.
TEST_F(KeyRemovalTest, TheNextMasterSessionsSecretAgreedAheadIsNeverRemoved) {
    PutSms(119, true);
    PutSms(120, true);
    PutSms(121, true);
    PutKey("session_121_0_Mac", SmsBytes(3));
    // 2881 = 120 * 24 + 1 is the first session of master session 121.
    PutSessionKeys(121, 2881, 2881);

    recorded_->RemoveObsoleteKeys(120);
    // 120 * 24 = 2880 is the last session of 120, the point closest to the change at which the
    // keys of 121 must still be left alone.
    recorded_->RemoveObsoleteSessionKeys(120, 120 * 24);

    EXPECT_TRUE(removals_.empty());
    for (const char* kept : {"shared_secret_119", "shared_secret_120", "shared_secret_121", "session_121_0_Mac",
                             "session_121_2881_Auth", "session_121_2881_Conf"}) {
        EXPECT_TRUE(HasKey(kept)) << kept;
    }
    EXPECT_EQ(recorded_->SharedSecretExists(121), OskaReturnCodes::eOk);
    EXPECT_EQ(recorded_->SharedSecretExists(120), OskaReturnCodes::eOk);
}

TEST_F(KeyRemovalTest, SessionKeysOlderThanThePreviousSessionAreRemoved) {
    PutSms(124, true);
    PutSms(123, true);
    // Sessions of 124 start at 123 * 24 + 1 = 2953, so 2973 is the 21st of them.
    PutSessionKeys(124, 2953, 2973);
    PutSessionKeys(123, 2929, 2952);
    PutSessionKeys(122, 2905, 2905);  // no SMS of 122: left alone

    recorded_->RemoveObsoleteSessionKeys(124, 2973);

    // The current session 2973 and the previous one 2972 stay, so 124 loses 2953 to 2971. All 24
    // sessions of 123 follow after them, because the clean-up works from the current master
    // session to the older one.
    auto expected = SessionKeyNames(124, 2953, 2971);
    const auto older = SessionKeyNames(123, 2929, 2952);
    expected.insert(expected.end(), older.begin(), older.end());
    EXPECT_EQ(removals_, expected);
    for (const char* kept :
         {"session_124_2972_Auth", "session_124_2972_Conf", "session_124_2973_Auth", "session_124_2973_Conf",
          "session_122_2905_Auth", "shared_secret_124", "shared_secret_123"}) {
        EXPECT_TRUE(HasKey(kept)) << kept;
    }
    EXPECT_TRUE(log_->Contains("SessionCrypto: RemoveObsoleteSessionKeys: SKS cleanup done"));

    // Absent keys, known from one listing: a debug record each and no warning.
    removals_.clear();
    // The secrets of 124 and 123 are still stored, so the same ranges are gone through again
    // although their keys have been removed.
    recorded_->RemoveObsoleteSessionKeys(124, 2973);
    EXPECT_TRUE(removals_.empty());
    EXPECT_TRUE(
        log_->Contains("SessionCrypto: RemoveSymmetricKeyIfExistsSymmetric key not found, id=session_124_2953_Auth",
                       EHVLLogLevel::kDebug));
    EXPECT_TRUE(
        log_->Contains("SessionCrypto: RemoveSymmetricKeyIfExistsSymmetric key not found, id=session_123_2952_Conf",
                       EHVLLogLevel::kDebug));
    EXPECT_FALSE(log_->Contains("Failed to remove symmetric key", EHVLLogLevel::kWarning));

    removals_.clear();
    PutSessionKeys(124, 2953, 2953);
    // With 2954 current, 2953 is the previous session, so the one pair stored again must survive.
    recorded_->RemoveObsoleteSessionKeys(124, 2954);
    EXPECT_TRUE(removals_.empty());
    // Session ids that do not belong to the master session end the range instead of wrapping.
    recorded_->RemoveObsoleteSessionKeys(124, 0);
    EXPECT_TRUE(removals_.empty());
}

TEST_F(KeyRemovalTest, RemovalDropsTheCachedSecretsOfTheMasterSessions) {
    PutSms(117, true);
    PutSms(118, true);
    // Reads the secret of 117 before the removal. Should a copy stay in memory, the same question
    // below would still be answered with eOk.
    ASSERT_EQ(recorded_->SharedSecretExists(117), OskaReturnCodes::eOk);
    recorded_->RemoveObsoleteKeys(119);
    EXPECT_EQ(recorded_->SharedSecretExists(117), OskaReturnCodes::eSecretNotFound);
    std::vector<unsigned char> tag;
    // Making a tag is a second way to reach the secret, and it must not work from a remembered
    // copy either.
    EXPECT_EQ(recorded_->CreateMacTag(SessionCryptoIf::DhMessageType::eDh1, 117, "h", tag),
              OskaReturnCodes::eSecretNotFound);
}

// A DH0 wipe counts as done only once the journal that held the wiped items is emptied and
// synced: a purge that fails leaves them readable there, and the wipe is reported failed.
TEST_F(KeyRemovalTest, WipeIsReportedDoneOnlyOnceTheJournalIsPurged) {
    const auto journal = dir_ / "state" / "truststore-OSKA.sqlite-wal";
    // The same instance goes through both passes, so the second also shows that a wipe succeeds
    // after an earlier one was reported as failed.
    for (const bool failPurge : {true, false}) {
        SCOPED_TRACE(failPurge ? "purge fails" : "purge succeeds");
        PutSms(117, true);
        removals_.clear();
        recording_.failPurge = failPurge;

        const auto wiped = recorded_->ClearSecureStorage(std::chrono::seconds(1));

        // Items are removed first and purged second; the other order would leave the removed items
        // in the journal.
        EXPECT_EQ(removals_, (std::vector<std::string>{"all items", "purge"}));
        // Holds in both passes: a failed purge changes the reported result but does not bring the
        // items back.
        EXPECT_FALSE(HasKey("shared_secret_117"));
        if (failPurge) {
            EXPECT_EQ(wiped, OskaReturnCodes::eFailure);
            EXPECT_TRUE(
                log_->Contains("SessionCrypto: ClearSecureStorage: the wiped items are still in the trust "
                               "store's journal; purging it failed with error: ",
                               EHVLLogLevel::kError));
        } else {
            EXPECT_EQ(wiped, OskaReturnCodes::eOk);
            // The journal file still exists with length 0, so it is emptied rather than deleted.
            EXPECT_EQ(std::filesystem::file_size(journal), 0u);
        }
    }
}

// The newest confirmed secret is kept however old it is, with everything of its master
// session, until a newer one is confirmed; unconfirmed ones never count.
TEST_F(KeyRemovalTest, NewestConfirmedSecretIsKeptUntilANewerOneIsConfirmed) {
    PutSms(117, true);
    PutKey("session_117_0_Mac", SmsBytes(1));
    PutSms(118, false);  // an agreement that never completed

    // With 121 current, 119 and older are up for removal. 117 is spared as the newest confirmed
    // secret, while 118 goes although it is newer, because it was never confirmed.
    recorded_->RemoveObsoleteKeys(121);

    EXPECT_TRUE(HasKey("shared_secret_117"));
    EXPECT_TRUE(HasKey("session_117_0_Mac"));
    EXPECT_FALSE(HasKey("shared_secret_118"));
    EXPECT_TRUE(log_->Contains(
        "SessionCrypto: RemoveObsoleteKeys: SMS kept, id=shared_secret_117 (the newest confirmed secret)",
        EHVLLogLevel::kInfo));
    unsigned int primary = 0;
    ASSERT_EQ(recorded_->FindPrimaryMasterSession(121, primary), OskaReturnCodes::eOk);
    EXPECT_EQ(primary, 117u);

    PutSms(121, false);  // not confirmed yet: 117 stays
    // Moving on to 123 makes 121 old enough to be removed, and being unconfirmed it has no
    // protection.
    recorded_->RemoveObsoleteKeys(123);
    EXPECT_TRUE(HasKey("shared_secret_117"));
    EXPECT_FALSE(HasKey("shared_secret_121"));

    PutSms(123, true);
    // The current secret counts as the newest confirmed one here, which ends the protection of 117
    // and of its MAC key.
    recorded_->RemoveObsoleteKeys(123);
    EXPECT_FALSE(HasKey("shared_secret_117"));
    EXPECT_FALSE(HasKey("session_117_0_Mac"));
    EXPECT_TRUE(HasKey("shared_secret_123"));
}

// After a master-session change each clean-up is one commit whatever it removes, and a
// commit that removes key material empties the journal: the count of commits in the
// journal, emptied first, is the measure.
TEST_F(KeyRemovalTest, EachCleanUpIsOneCommitWhateverItRemoves) {
    for (unsigned int m = 117; m <= 120; ++m) {
        PutSms(m, true);
        PutKey(MakeSessionKeyName(m, 0, "Mac"), SmsBytes(m));
        // Fills all 24 sessions of each master session, for example 2857 to 2880 for 120, so a
        // clean-up that committed per key would write many commits.
        PutSessionKeys(m, (m - 1) * 24 + 1, m * 24);
    }
    const auto journal = dir_ / "state" / "truststore-OSKA.sqlite";
    const auto commitsOf = [&](const std::function<void()>& cleanUp) {
        // Starts from an empty journal, so the difference returned below belongs to the clean-up
        // alone.
        EXPECT_EQ(Store()->purgeRemovedItems(), CryptoResultCode::kSuccess);
        const int before = oska_test::JournalCommits(journal);
        cleanUp();
        return oska_test::JournalCommits(journal) - before;
    };
    const auto journalSize = [&] { return std::filesystem::file_size(journal.string() + "-wal"); };
    // The result is 0 because the commit that removes keys also empties the journal, and its own
    // entry goes with it. A commit made after that purge would be counted.
    EXPECT_EQ(commitsOf([&] { sut_->RemoveObsoleteSessionKeys(120, 2880); }), 0);
    EXPECT_EQ(journalSize(), 0u);
    EXPECT_EQ(commitsOf([&] { sut_->RemoveObsoleteKeys(121); }), 0);
    EXPECT_EQ(journalSize(), 0u);
    // A count of 0 would also fit a clean-up that did nothing; this list proves that the removals
    // took place. Of 120 it keeps sessions 2879 and 2880, the MAC key, the secret and the record.
    EXPECT_EQ(oska_test::TrustStoreItems(*Store()),
              (std::set<std::string>{"key session_120_0_Mac", "key session_120_2879_Auth", "key session_120_2879_Conf",
                                     "key session_120_2880_Auth", "key session_120_2880_Conf", "key shared_secret_120",
                                     "record 120"}));
    // A commit that removes nothing stays on the fast path: one commit, no purge.
    EXPECT_EQ(commitsOf([&] { PutSessionKeys(120, 2881, 2881); }), 2);
    // Nothing left to remove: nothing is written.
    EXPECT_EQ(commitsOf([&] { sut_->RemoveObsoleteKeys(121); }), 0);
}

// Sealed items exactly as the database holds them, read by a connection of its own that is
// closed again before the store goes on.
std::vector<std::string> SealedBlobs(const std::filesystem::path& database,
                                     const std::vector<std::pair<std::string, std::string>>& items) {
    sqlite3* db = nullptr;
    // Opened for reading only, so taking the sample cannot alter the files that are examined
    // afterwards.
    EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> blobs;
    for (const auto& [kind, name] : items) {
        sqlite3_stmt* query = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT sealed FROM items WHERE kind = ?1 AND name = ?2", -1, &query, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(query, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(query, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(query), SQLITE_ROW) << kind << " " << name;
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(query, 0));
        // The pointer from SQLite is valid only until the statement is stepped or finalized, so
        // the bytes are copied before the next line.
        blobs.emplace_back(bytes, bytes + sqlite3_column_bytes(query, 0));
        // Ends the read as well. An unfinished read could keep the journal from being emptied, and
        // an open statement would make the close below fail.
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return blobs;
}

// Each path that removes key material leaves none of it, sealed, in the database file or
// its journal: the sealed bytes as stored before the removal occur in neither file after it.
TEST_F(KeyRemovalTest, RemovedKeyMaterialRemainsInNeitherFileOfTheStore) {
    namespace cli = oska_test::openssl_cli;
    const std::string broker = "broker.example.com";
    const auto database = dir_ / "state" / "truststore-OSKA.sqlite";
    cli::X25519Peer peer(dir_.Path());
    // Declared outside the lambdas because the first message creates the agreement and the second
    // one completes it.
    std::shared_ptr<SharedSessionSecretIf> secret;
    const auto sendDh1 = [&] {
        secret = sut_->InitializeSharedSecret(118);
        std::vector<unsigned char> ownPublic;
        // A failed ASSERT inside a lambda leaves just the lambda; the surrounding test continues
        // with the next step.
        ASSERT_TRUE(secret && secret->CreateEphemeralKeys(ownPublic));
    };
    // The writes of a DH2 up to its tag, in one transaction as the exchange makes them.
    const auto receiveDh2 = [&] {
        // The transaction is left open on purpose: each case that calls this must end it with a
        // commit or a rollback.
        ASSERT_EQ(sut_->BeginTransaction(), OskaReturnCodes::eOk);
        ASSERT_TRUE(secret->GenerateSharedSecret(peer.PublicKey()));
        ASSERT_EQ(sut_->StoreAlgorithms(118, common::AuthenticationAlgorithm::eHmacSha256,
                                        common::AuthenticationAndCipheringAlgorithm::eAes256Gcm),
                  OskaReturnCodes::eOk);
        std::vector<unsigned char> tag;
        ASSERT_EQ(sut_->CreateMacTag(SessionCryptoIf::DhMessageType::eDh2, 118, broker, tag), OskaReturnCodes::eOk);
    };
    const auto confirmed117 = [&] {
        PutSms(117, true);
        std::vector<unsigned char> tag;
        // Making the tag derives and stores the MAC key session_117_0_Mac, the second item that
        // this preparation has to supply.
        ASSERT_EQ(sut_->CreateMacTag(SessionCryptoIf::DhMessageType::eDh1, 117, broker, tag), OskaReturnCodes::eOk);
    };
    using Items = std::vector<std::pair<std::string, std::string>>;
    // The private half of the pair is stored under the same name as the later shared secret, so
    // the kind is needed to tell them apart.
    const Items keyPair = {{"key-pair-private", "shared_secret_118"}};
    const Items secrets = {{"symmetric-key", "shared_secret_117"}, {"symmetric-key", "session_117_0_Mac"}};
    const struct {
        const char* path;
        std::function<void()> prepare;
        Items removed;
        std::function<void()> remove;
    } cases[] = {
        {"successful agreement", sendDh1, keyPair,
         [&] {
             receiveDh2();
             ASSERT_EQ(sut_->MarkSecretAsConfirmed(118), OskaReturnCodes::eOk);
             ASSERT_EQ(sut_->CommitTransaction(), OskaReturnCodes::eOk);
         }},
        {"wrong-tag DH2", sendDh1, keyPair,
         [&] {
             receiveDh2();
             // The rollback undoes what the transaction changed, so clearing up the agreement is
             // left to RemoveMasterSession, outside any transaction opened here.
             sut_->RollbackTransaction();
             ASSERT_EQ(sut_->RemoveMasterSession(118), OskaReturnCodes::eOk);
         }},
        {"broker drop", sendDh1, keyPair, [&] { ASSERT_EQ(sut_->RemoveMasterSession(118), OskaReturnCodes::eOk); }},
        {"master-session removal",
         [&] {
             confirmed117();
             // A confirmed 118 is needed: without it 117 would be the newest confirmed secret and
             // would be kept.
             PutSms(118, true);
         },
         secrets, [&] { sut_->RemoveObsoleteKeys(119); }},
        {"DH0 wipe", confirmed117, secrets,
         [&] { ASSERT_EQ(sut_->ClearSecureStorage(std::chrono::seconds(1)), OskaReturnCodes::eOk); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        // The agreement and the crypto object are released before the directory is deleted, so the
        // new instance starts on files of its own.
        secret.reset();
        sut_.reset();
        std::filesystem::remove_all(dir_ / "state");
        sut_ = std::make_shared<SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
        testCase.prepare();
        // The sample has to be taken between preparation and removal, since afterwards the rows
        // can no longer be read.
        const auto blobs = SealedBlobs(database, testCase.removed);
        const auto bothFiles = [&] {
            // Reads both files anew on each call. A freshly stored item may sit in the journal or
            // in the database, so either place counts.
            return oska_test::ReadFile(database) + oska_test::ReadFile(database.string() + "-wal");
        };
        for (const auto& blob : blobs) {
            // Proves that the search can find the bytes at all; otherwise their absence after the
            // removal would mean nothing.
            ASSERT_NE(bothFiles().find(blob), std::string::npos) << "the observable is not in the files to begin with";
        }

        testCase.remove();

        const auto files = bothFiles();
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            // Compares raw file content rather than rows, so bytes left behind in freed pages or
            // old journal frames are found as well.
            EXPECT_EQ(files.find(blobs[i]), std::string::npos) << testCase.removed[i].second;
        }
    }
}

}  // namespace
}  // namespace oska::session_handler::testing

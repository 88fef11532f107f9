/*
 * Runs the session cryptography on a trust store on disk and checks each call by its return code,
 * by the store's contents and by the log. Tests put shared secrets in with PutSms, whose second
 * argument says whether the secret is confirmed, and then call sut_. Log counts show what return
 * codes cannot, such as a lookup that never took place or a key derived just once. MAC tags are
 * compared with ones computed by the openssl command line, so the expected values do not come from
 * the code under test.
 */
#include "SessionCryptoFixture.h"

#include <chrono>
#include <set>

#include "oska_test/Command.h"
#include "oska_test/OpensslCli.h"
#include "oska_test/TestCryptoSettings.h"
#include "oska_test/TrustStoreContents.h"
#include "session_crypto/SessionCrypto.h"
#include "session_crypto/TrustStoreRecords.h"

namespace oska::session_handler::testing {
namespace {

using hvl_logging::EHVLLogLevel;
using DhMessageType = SessionCryptoIf::DhMessageType;
namespace cli = oska_test::openssl_cli;

using SessionCryptoTest = SessionCryptoFixture;

TEST_F(SessionCryptoTest, WithoutATrustStoreNothingIsFoundAndOnlyKeyAgreementCreatesIt) {
    // A value no lookup here could yield, so a write to the output on the failing path would show.
    unsigned int primary = 77;
    EXPECT_EQ(sut_->SharedSecretExists(120), OskaReturnCodes::eTrustStoreNotFound);
    // A missing store is reported here as eNoSecretAvailable, unlike the eTrustStoreNotFound of
    // SharedSecretExists; only the log line tells it from a store without a confirmed secret.
    EXPECT_EQ(sut_->FindPrimaryMasterSession(120, primary), OskaReturnCodes::eNoSecretAvailable);
    EXPECT_EQ(primary, 77u);
    EXPECT_EQ(log_->Count("SessionCrypto: FindPrimaryMasterSession: Trust store does not exist"), 1u);
    std::vector<unsigned char> tag;
    EXPECT_EQ(sut_->CreateMacTag(DhMessageType::eDh1, 120, "broker", tag), OskaReturnCodes::eTrustStoreNotFound);
    sut_->RemoveObsoleteKeys(125);
    EXPECT_TRUE(log_->Contains("RemoveObsoleteKeys: lookupForTrustStore failed with error: 4", EHVLLogLevel::kError));
    EXPECT_FALSE(StoreExists());

    // The same object failed to find a store just above, so that failure must not be remembered.
    EXPECT_NE(sut_->InitializeSharedSecret(120), nullptr);
    EXPECT_TRUE(StoreExists());
    EXPECT_TRUE(log_->Contains("SessionCrypto: GetOrCreateTrustStore: TrustStore not found, creating OSKA"));
}

// For 120 the unconfirmed 119 is passed over and 118 is the answer.
TEST_F(SessionCryptoTest, PrimaryIsTheNewestConfirmedSecretDownTo117) {
    PutSms(118, true);
    PutSms(119, false);
    unsigned int primary = 0;
    EXPECT_EQ(sut_->FindPrimaryMasterSession(120, primary), OskaReturnCodes::eOk);
    EXPECT_EQ(primary, 118u);
    EXPECT_TRUE(log_->Contains("SessionCrypto: FindPrimaryMasterSession: Found confirmed SMS for MSID 118"));
    // Being stored is not enough for eOk: 119 is present but unconfirmed, 118 is confirmed and 120
    // is absent, and each gets its own code.
    EXPECT_EQ(sut_->SharedSecretExists(119), OskaReturnCodes::eSecretUnconfirmed);
    EXPECT_TRUE(
        log_->Contains("SessionCrypto: SharedSecretExists: Shared secret corresponding to masterSessionId 119 is "
                       "unconfirmed.",
                       EHVLLogLevel::kWarning));
    EXPECT_EQ(sut_->SharedSecretExists(118), OskaReturnCodes::eOk);
    EXPECT_EQ(sut_->SharedSecretExists(120), OskaReturnCodes::eSecretNotFound);
}

TEST_F(SessionCryptoTest, SecretsBelow117AreNeverConsidered) {
    PutSms(116, true);
    unsigned int primary = 0;
    EXPECT_EQ(sut_->FindPrimaryMasterSession(117, primary), OskaReturnCodes::eNoSecretAvailable);
    // The search must stop at 117 without even reading 116, although a confirmed secret lies
    // there.
    EXPECT_EQ(log_->Count("GetMasterSessionData: masterSessionId=116"), 0u);
    // The search from 117 may have logged lookups of its own; clearing them makes the zero count
    // below speak for the calls with 116 and 0 alone.
    log_->Clear();
    EXPECT_EQ(sut_->FindPrimaryMasterSession(116, primary), OskaReturnCodes::eNoSecretAvailable);
    EXPECT_EQ(sut_->FindPrimaryMasterSession(0, primary), OskaReturnCodes::eNoSecretAvailable);
    EXPECT_EQ(log_->Count("GetMasterSessionData"), 0u);
    EXPECT_TRUE(log_->Contains("SessionCrypto: FindPrimaryMasterSession: Invalid master session id = 0 !",
                               EHVLLogLevel::kError));
    EXPECT_EQ(primary, 0u);
}

TEST_F(SessionCryptoTest, AlgorithmsAndConfirmationAreStoredOnlyForAnExistingSecret) {
    PutSms(120, false);
    EXPECT_EQ(sut_->StoreAlgorithms(121, common::AuthenticationAlgorithm::eCmacAes256,
                                    common::AuthenticationAndCipheringAlgorithm::eAes256CbcCmacAes256),
              OskaReturnCodes::eSecretNotFound);
    EXPECT_EQ(sut_->MarkSecretAsConfirmed(121), OskaReturnCodes::eSecretNotFound);
    // The refused calls must not leave a record behind for a secret that does not exist.
    EXPECT_EQ(Store()->loadRecord(121).getCode(), dornek::sec::crypto::CryptoResultCode::kNotFound);

    EXPECT_EQ(sut_->MarkSecretAsConfirmed(120), OskaReturnCodes::eOk);
    // Stored after the confirmation on purpose: the eOk from SharedSecretExists at the end shows
    // that writing the algorithms leaves 120 confirmed.
    EXPECT_EQ(sut_->StoreAlgorithms(120, common::AuthenticationAlgorithm::eCmacAes256,
                                    common::AuthenticationAndCipheringAlgorithm::eAes256CbcHmacSha256),
              OskaReturnCodes::eOk);
    auto store = Store();
    EXPECT_EQ(store->loadRecord(120).getObject(), dornek::sec::crypto::CryptoBuffer({1, 3, 1}));
    EXPECT_EQ(sut_->SharedSecretExists(120), OskaReturnCodes::eOk);
}

TEST_F(SessionCryptoTest, ClearingTheStorageForgetsEveryCachedSecretAndKeepsTheDh0Time) {
    PutSms(118, true);
    std::vector<unsigned char> tag;
    // These two calls use the secret and derive its MAC key before the clean-up, so anything still
    // held in memory would let the same calls succeed afterwards.
    ASSERT_EQ(sut_->SharedSecretExists(118), OskaReturnCodes::eOk);
    ASSERT_EQ(sut_->CreateMacTag(DhMessageType::eDh3, 118, "broker", tag), OskaReturnCodes::eOk);

    ASSERT_EQ(sut_->ClearSecureStorage(std::chrono::seconds(1700000000)), OskaReturnCodes::eOk);
    EXPECT_EQ(oska_test::TrustStoreItems(*Store()), std::set<std::string>{});
    EXPECT_EQ(sut_->SharedSecretExists(118), OskaReturnCodes::eSecretNotFound);
    EXPECT_EQ(sut_->CreateMacTag(DhMessageType::eDh3, 118, "broker", tag), OskaReturnCodes::eSecretNotFound);
    // Nothing of the removed items is left in the journal either.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "state" / "truststore-OSKA.sqlite-wal"), 0U);

    // Kept by the store, for a new process as well.
    std::chrono::nanoseconds time{};
    // A second object on the same store has nothing in memory from the first, so the time can only
    // come from the store.
    EXPECT_EQ(
        std::make_shared<oska::session_handler::SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment())
            ->LoadLastDh0Time(time),
        OskaReturnCodes::eOk);
    EXPECT_EQ(time, std::chrono::seconds(1700000000));
}

TEST_F(SessionCryptoTest, ClearingWithoutAStoreMakesOneThatKeepsTheDh0Time) {
    std::chrono::nanoseconds time{};
    // No store exists yet, so the eOk after clearing proves that ClearSecureStorage creates one;
    // key agreement is not the only way to get it.
    EXPECT_EQ(sut_->LoadLastDh0Time(time), OskaReturnCodes::eTrustStoreNotFound);
    ASSERT_EQ(sut_->ClearSecureStorage(std::chrono::seconds(5)), OskaReturnCodes::eOk);
    EXPECT_EQ(sut_->LoadLastDh0Time(time), OskaReturnCodes::eOk);
    EXPECT_EQ(time, std::chrono::seconds(5));
}

TEST_F(SessionCryptoTest, MacKeyIsDerivedOnceAndTagsMatchTheOpensslCommandLine) {
    PutSms(124, true);
    std::vector<unsigned char> first;
    std::vector<unsigned char> second;
    ASSERT_EQ(sut_->CreateMacTag(DhMessageType::eDh2, 124, "broker.example.com", first), OskaReturnCodes::eOk);
    ASSERT_EQ(sut_->CreateMacTag(DhMessageType::eDh2, 124, "broker.example.com", second), OskaReturnCodes::eOk);
    EXPECT_EQ(first, second);
    // Two tags but one derivation: the second call must reuse the session key.
    EXPECT_EQ(log_->Count("SessionCrypto: GetSessionKey: Key derived"), 1u);
    EXPECT_TRUE(HasKey("session_124_0_Mac"));
    // The parts are joined without separators except the underscore between VIN and address, and
    // the master session id ends the text as decimal digits. Any change of order or format changes
    // the tag.
    const std::string macData = std::string("KEYCONF-D2broker.example.com") + kVin + "_" + kAddress + "124";
    EXPECT_TRUE(log_->ContainsExactly("SessionCrypto: CreateMacTag: macData= " + macData));
    EXPECT_TRUE(log_->ContainsExactly(std::string("SessionCrypto: CreateMacTag: GetVin()= ") + kVin));
    EXPECT_TRUE(log_->ContainsExactly("SessionCrypto: CreateMacTag: masterSessionId =124"));

    // The key depends on the secret and the master session id, not on message type or host, so
    // this one value serves every tag below.
    const auto macKey = cli::Kbkdf(oska_test::ToHex(SmsBytes(124)), "MAC", "124");
    EXPECT_EQ(oska_test::ToHex(first), cli::Hmac(macKey, macData));

    // Each message type has its own label; any unknown type uses the DH3 label.
    const struct {
        // A plain int, so that 7 can be cast to the enum as an unknown type. With host "h", type 0
        // authenticates a text starting "KEYCONF-D1h", while 2 and 7 both start "KEYCONF-D3h".
        int type;
        const char* label;
    } labels[] = {{0, "KEYCONF-D1"}, {2, "KEYCONF-D3"}, {7, "KEYCONF-D3"}};
    for (const auto& entry : labels) {
        std::vector<unsigned char> tag;
        ASSERT_EQ(sut_->CreateMacTag(static_cast<DhMessageType>(entry.type), 124, "h", tag), OskaReturnCodes::eOk);
        EXPECT_EQ(oska_test::ToHex(tag),
                  cli::Hmac(macKey, std::string(entry.label) + "h" + kVin + "_" + kAddress + "124"))
            << entry.type;
    }
}

// The id is checked before anything else: with no store present, 120 gives eTrustStoreNotFound,
// but 0 gives eInvalidMasterSessionId, with the caller's tag unchanged and neither VIN nor secret
// read.
TEST_F(SessionCryptoTest, MacTagForMasterSessionZeroTouchesNothing) {
    std::vector<unsigned char> tag = {9};
    EXPECT_EQ(sut_->CreateMacTag(DhMessageType::eDh1, 0, "broker", tag), OskaReturnCodes::eInvalidMasterSessionId);
    EXPECT_EQ(tag, std::vector<unsigned char>{9});
    EXPECT_EQ(log_->Count("GetVin"), 0u);
    EXPECT_EQ(log_->Count("GetMasterSessionData"), 0u);
    EXPECT_FALSE(StoreExists());
}

}  // namespace
}  // namespace oska::session_handler::testing

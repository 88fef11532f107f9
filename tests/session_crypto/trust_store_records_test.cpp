/*
 * Checks the three-byte record kept per master session id: authentication algorithm, combined
 * authentication and ciphering algorithm, then the confirmation flag. The algorithms and the flag
 * are written by separate functions that share this record, so each write has to carry over the
 * part it does not own. Reads fall back to "none" or "unconfirmed" when the bytes do not fit. The
 * names of stored keys are checked as well, without a store.
 */
#include "SessionCryptoFixture.h"
#include "session_crypto/TrustStoreRecords.h"

namespace oska::session_handler::testing {
namespace {

using namespace oska::common;
using dornek::sec::crypto::CryptoBuffer;
using dornek::sec::crypto::CryptoResultCode;

using TrustStoreRecordsTest = SessionCryptoFixture;

TEST_F(TrustStoreRecordsTest, RecordsOfTheWrongLengthOrFlagReadAsNothingAgreed) {
    // A wrong length voids the whole record, but in a three-byte record each part is judged alone:
    // 1, 1, 2 keeps its algorithms and loses only the flag, while 3, 4, 1 loses both algorithms
    // and still reads as confirmed.
    const struct {
        const char* name;
        std::vector<unsigned char> record;
        AuthenticationAlgorithm auth;
        AuthenticationAndCipheringAlgorithm authConf;
        bool confirmed;
    } cases[] = {
        {"valid",
         {2, 3, 1},
         AuthenticationAlgorithm::eHmacSha256,
         AuthenticationAndCipheringAlgorithm::eAes256CbcHmacSha256,
         true},
        {"two bytes",
         {2, 3},
         AuthenticationAlgorithm::eAuthNone,
         AuthenticationAndCipheringAlgorithm::eAuthConfNone,
         false},
        {"four bytes",
         {2, 3, 1, 0},
         AuthenticationAlgorithm::eAuthNone,
         AuthenticationAndCipheringAlgorithm::eAuthConfNone,
         false},
        {"flag 2",
         {1, 1, 2},
         AuthenticationAlgorithm::eCmacAes256,
         AuthenticationAndCipheringAlgorithm::eAes256Gcm,
         false},
        {"out of range",
         {3, 4, 1},
         AuthenticationAlgorithm::eAuthNone,
         AuthenticationAndCipheringAlgorithm::eAuthConfNone,
         true},
    };
    auto store = Store();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Every case overwrites the same id, so each result comes from that case's bytes alone.
        ASSERT_EQ(store->storeRecord(130, testCase.record), CryptoResultCode::kSuccess);
        EXPECT_EQ(ReadAuthenticationAlgo(*store, 130), testCase.auth);
        EXPECT_EQ(ReadConfidentialityAlgo(*store, 130), testCase.authConf);
        EXPECT_EQ(ReadSecretConfirmationBlob(*store, 130), testCase.confirmed);
    }
    // Id 131 was never written: a missing record reads as unconfirmed.
    EXPECT_FALSE(ReadSecretConfirmationBlob(*store, 131));
}

TEST_F(TrustStoreRecordsTest, EachStoreKeepsTheOtherHalfOfTheRecord) {
    auto store = Store();
    // No record exists yet, so confirming creates one with both algorithms at 0.
    ASSERT_TRUE(StoreSecretConfirmationBlob(*store, 140));
    EXPECT_EQ(store->loadRecord(140).getObject(), CryptoBuffer({0, 0, 1}));

    ASSERT_TRUE(StoreAuthAndConfBlob(*store, 140, AuthenticationAlgorithm::eHmacSha256,
                                     AuthenticationAndCipheringAlgorithm::eAes256Gcm));
    EXPECT_TRUE(ReadSecretConfirmationBlob(*store, 140));
    // Confirming again must not reset the algorithms to 0, hence 2, 1, 1 below.
    ASSERT_TRUE(StoreSecretConfirmationBlob(*store, 140));
    EXPECT_EQ(store->loadRecord(140).getObject(), CryptoBuffer({2, 1, 1}));

    // A record of the wrong length is replaced by a whole, valid one.
    ASSERT_EQ(store->storeRecord(141, std::vector<unsigned char>{5, 5, 5, 5}), CryptoResultCode::kSuccess);
    // Nothing is salvaged from the four old bytes: the flag starts again at 0, giving 1, 0, 0.
    ASSERT_TRUE(StoreAuthAndConfBlob(*store, 141, AuthenticationAlgorithm::eCmacAes256,
                                     AuthenticationAndCipheringAlgorithm::eAuthConfNone));
    EXPECT_EQ(store->loadRecord(141).getObject(), CryptoBuffer({1, 0, 0}));
}

TEST(KeyNamesTest, NamesAreBuiltFromDecimalIds) {
    // Ids appear without padding, and 0 is still written out as a digit.
    EXPECT_EQ(MakeSharedSecretName(117), "shared_secret_117");
    EXPECT_EQ(MakeSharedSecretName(0), "shared_secret_0");
    EXPECT_EQ(MakeSessionKeyName(124, 0, "Mac"), "session_124_0_Mac");
    EXPECT_EQ(MakeSessionKeyName(124, 2973, "Conf"), "session_124_2973_Conf");
}

}  // namespace
}  // namespace oska::session_handler::testing

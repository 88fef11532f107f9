/*
 * Runs the X25519 key agreement of SessionCrypto against the openssl command line, which computes
 * the same secret, MAC key and tag independently. The first test goes from ephemeral keys through
 * the shared secret to the tag, the confirmation and the removal, then searches the captured log
 * for key material. The other two cover repeated, failed and interrupted steps of one agreement,
 * and a trust store that cannot be opened. The tests rely on order: a secret has to be generated
 * before a tag is made from it.
 */
#include <algorithm>
#include <chrono>

#include "SessionCryptoFixture.h"
#include "hvl_logging/HVLLogging.h"
#include "oska_test/Command.h"
#include "oska_test/OpensslCli.h"
#include "oska_test/TestCryptoSettings.h"
#include "oska_test/TrustStoreContents.h"
#include "session_crypto/SessionCrypto.h"

namespace oska::session_handler::testing {
namespace {

using hvl_logging::EHVLLogLevel;
using DhMessageType = SessionCryptoIf::DhMessageType;
namespace cli = oska_test::openssl_cli;

const std::string kBroker = "broker.example.com";

// The order of the parts is the message format. For label KEYCONF-D2 and m = 118 this gives
// "KEYCONF-D2broker.example.com", then the VIN, "_", the address and "118" in decimal.
std::string MacData(const char* label, unsigned int m) {
    return std::string(label) + kBroker + kVin + "_" + kAddress + std::to_string(m);
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

class KeyAgreementTest : public SessionCryptoFixture {
protected:
    // Runs even when an ASSERT ends a test early, so the kVerbose level set in the first test does
    // not carry over into later ones.
    void TearDown() override { hvl_logging::HVLLogging::InitLogging("OSKA-SESSION", EHVLLogLevel::kDebug); }
};

TEST_F(KeyAgreementTest, AgreementMatchesOpensslReplacesTheStaleMacKeyAndLogsNoKeyMaterial) {
    hvl_logging::HVLLogging::InitLogging("OSKA-SESSION", EHVLLogLevel::kVerbose);
    // An earlier secret of the same master session whose MAC key is already derived.
    PutSms(118, false);
    // Made with the same message type, id and broker as the later tag, so a difference between the
    // two can come from the MAC key alone.
    std::vector<unsigned char> staleTag;
    ASSERT_EQ(sut_->CreateMacTag(DhMessageType::eDh2, 118, kBroker, staleTag), OskaReturnCodes::eOk);

    auto secret = sut_->InitializeSharedSecret(118);
    ASSERT_NE(secret, nullptr);
    std::vector<unsigned char> ownPublic;
    ASSERT_TRUE(secret->CreateEphemeralKeys(ownPublic));
    ASSERT_EQ(ownPublic.size(), 32u);
    cli::X25519Peer peer(dir_.Path());
    // The peer derives from our public key and we derive from the peer's, so both sides must reach
    // the same 32 bytes, here 64 hexadecimal digits.
    const std::string cliSecret = peer.Derive(ownPublic);
    ASSERT_EQ(cliSecret.size(), 64u);
    ASSERT_TRUE(secret->GenerateSharedSecret(peer.PublicKey()));

    ASSERT_EQ(sut_->StoreAlgorithms(118, common::AuthenticationAlgorithm::eHmacSha256,
                                    common::AuthenticationAndCipheringAlgorithm::eAes256Gcm),
              OskaReturnCodes::eOk);
    std::vector<unsigned char> tag;
    ASSERT_EQ(sut_->CreateMacTag(DhMessageType::eDh2, 118, kBroker, tag), OskaReturnCodes::eOk);
    // The expected tag is built from the openssl secret and not from anything the store returns. A
    // wrong derivation label, context or message layout therefore shows up as a mismatch.
    const std::string macKey = cli::Kbkdf(cliSecret, "MAC", "118");
    EXPECT_EQ(oska_test::ToHex(tag), cli::Hmac(macKey, MacData("KEYCONF-D2", 118)));
    EXPECT_NE(tag, staleTag);
    ASSERT_EQ(sut_->MarkSecretAsConfirmed(118), OskaReturnCodes::eOk);
    unsigned int primary = 0;
    // Asked for 119, which has no secret, the search falls back to 118, the newest confirmed one
    // below it.
    EXPECT_EQ(sut_->FindPrimaryMasterSession(119, primary), OskaReturnCodes::eOk);
    EXPECT_EQ(primary, 118u);
    PutSms(120, true);  // newer and confirmed: 118 is removed below
    // The removal and the wipe run before the log is searched, so their records are covered too.
    sut_->RemoveObsoleteKeys(121);
    EXPECT_EQ(sut_->ClearSecureStorage(std::chrono::seconds(1)), OskaReturnCodes::eOk);

    // No record at any level carries a key, in raw or hexadecimal form.
    const auto kek = oska_test::ReadFile(dir_ / "state" / "trust-store.key");
    const auto sms = SmsBytes(118);
    const std::vector<std::string> secrets = {
        cliSecret,
        macKey,
        oska_test::ToHex(sms),
        cli::Kbkdf(oska_test::ToHex(sms), "MAC", "118"),
        oska_test::ToHex({kek.begin(), kek.end()}),
    };
    // A sparsely filled log would let the search below pass without proving anything.
    ASSERT_GT(log_->Count(""), 50u);
    for (const auto& record : log_->Texts()) {
        for (const auto& hex : secrets) {
            const auto raw = oska_test::FromHex(hex);
            // Searching for the first 16 digits, or 8 raw bytes, also catches a record that shows
            // just the start of a key.
            EXPECT_EQ(record.find(hex.substr(0, 16)), std::string::npos) << record;
            EXPECT_EQ(record.find(Upper(hex.substr(0, 16))), std::string::npos) << record;
            EXPECT_EQ(record.find(std::string(raw.begin(), raw.begin() + 8)), std::string::npos) << record;
        }
    }
}

TEST_F(KeyAgreementTest, SharedSecretLifecycleEdges) {
    auto secret = sut_->InitializeSharedSecret(125);
    ASSERT_NE(secret, nullptr);
    // Nothing has been stored for 125 yet, so the deletion reports false and a warning instead of
    // success.
    EXPECT_FALSE(secret->DeleteSecretFromTrustStore());
    EXPECT_TRUE(log_->Contains(
        "SharedSessionSecret: DeleteSecretFromTrustStore: Cannot get secret handle for removal of secret",
        EHVLLogLevel::kWarning));

    std::vector<unsigned char> first;
    std::vector<unsigned char> second;
    ASSERT_TRUE(secret->CreateEphemeralKeys(first));
    // A second call replaces the pending key pair; the removal of the first is seen in the log.
    ASSERT_TRUE(secret->CreateEphemeralKeys(second));
    EXPECT_NE(first, second);
    EXPECT_TRUE(log_->Contains("GenerateOneTimeKeypair: removeKeyPair result=0"));

    // X25519 public keys have 32 bytes, so 31 are refused. The pending key pair survives the
    // refusal, since the next call succeeds without new ephemeral keys.
    EXPECT_FALSE(secret->GenerateSharedSecret(std::vector<unsigned char>(31, 1)));
    cli::X25519Peer peer(dir_.Path());
    ASSERT_TRUE(secret->GenerateSharedSecret(peer.PublicKey()));
    EXPECT_TRUE(HasKey("shared_secret_125"));
    EXPECT_TRUE(secret->DeleteSecretFromTrustStore());
    EXPECT_FALSE(HasKey("shared_secret_125"));
    EXPECT_FALSE(secret->DeleteSecretFromTrustStore());

    // A store wiped under a running agreement takes its key pair along.
    ASSERT_TRUE(secret->CreateEphemeralKeys(first));
    ASSERT_EQ(sut_->ClearSecureStorage(std::chrono::seconds(1)), OskaReturnCodes::eOk);
    EXPECT_EQ(oska_test::TrustStoreItems(*Store()), std::set<std::string>{});
    // The peer's key was accepted above, so this failure comes from the missing private key.
    EXPECT_FALSE(secret->GenerateSharedSecret(peer.PublicKey()));
}

TEST_F(KeyAgreementTest, UnreadableTrustStoreFailsCleanlyAndIsNeverOverwritten) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path& state)> damage;
        const char* error;
    } cases[] = {
        {"wrong key",
         [](const std::filesystem::path& state) {
             oska_test::WriteFile(state / "trust-store.key", std::string(32, '\x42'));
         },
         "different key-encryption key"},
        {"damaged file",
         [](const std::filesystem::path& state) {
             oska_test::WriteFile(state / "truststore-OSKA.sqlite", std::string(4096, '\x13'));
         },
         "file is not a database"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::filesystem::remove_all(dir_ / "state");
        PutSms(118, true);
        // Releases the instance under test before its files are changed on disk.
        sut_.reset();
        testCase.damage(dir_ / "state");
        // Taken after the damage: the comparison at the end proves that the unreadable file was
        // neither repaired nor replaced by an empty store.
        const std::string before = oska_test::ReadFile(dir_ / "state" / "truststore-OSKA.sqlite");
        log_->Clear();

        // A new instance has to open the damaged files itself and cannot answer from anything
        // loaded earlier.
        auto sut = std::make_shared<oska::session_handler::SessionCrypto>("OSKA",
                                                                          oska_test::CryptoSettingsOfTestEnvironment());
        unsigned int primary = 0;
        EXPECT_EQ(sut->SharedSecretExists(118), OskaReturnCodes::eTrustStoreNotFound);
        // This search reports an unopened store as having no secret, unlike SharedSecretExists,
        // which returns eTrustStoreNotFound.
        EXPECT_EQ(sut->FindPrimaryMasterSession(118, primary), OskaReturnCodes::eNoSecretAvailable);
        EXPECT_EQ(sut->InitializeSharedSecret(119), nullptr);
        // Nothing can be wiped, and the wipe says so.
        EXPECT_EQ(sut->ClearSecureStorage(std::chrono::seconds(1)), OskaReturnCodes::eTrustStoreNotFound);
        // Returns no result, so the test just requires that it comes back and leaves the file as
        // it was.
        sut->RemoveObsoleteKeys(121);
        EXPECT_TRUE(log_->Contains(testCase.error, EHVLLogLevel::kError));
        EXPECT_TRUE(log_->Contains("SessionCrypto: GetOrCreateTrustStore: createTrustStore failed with error: ",
                                   EHVLLogLevel::kError));
        EXPECT_EQ(oska_test::ReadFile(dir_ / "state" / "truststore-OSKA.sqlite"), before);
    }
}

}  // namespace
}  // namespace oska::session_handler::testing

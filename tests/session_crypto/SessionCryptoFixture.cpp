/*
 * Gives each session cryptography test a state directory of its own and lets it plant and inspect
 * keys behind the back of the object under test. SetUp points the environment at the directory and
 * at the provisioned PKI before it reads the settings, so the object and the helpers work on the
 * same trust store. The helpers open that store anew on each call and keep no handle to it.
 */
#include "SessionCryptoFixture.h"

#include <cstdlib>

#include "oska_test/ProvisionedPki.h"
#include "oska_test/TestCryptoSettings.h"
#include "session_crypto/SessionCrypto.h"
#include "session_crypto/TrustStoreRecords.h"

namespace oska::session_handler::testing {

using dornek::sec::crypto::CryptoResultCode;

void SessionCryptoFixture::SetUp() {
    ::setenv("OSKA_STATE_DIR", (dir_ / "state").c_str(), 1);
    ::setenv("OSKA_ZEPH_DIR", (oska_test::ProvisionedPki::Default() / "zeph").c_str(), 1);
    ::unsetenv("OSKA_TRUST_STORE_KEY_FILE");
    ::unsetenv("CREDENTIALS_DIRECTORY");
    // The capture starts before the object is constructed, so records written by the constructor
    // are caught too.
    log_ = std::make_unique<oska_test::LogCapture>();
    sut_ = std::make_shared<oska::session_handler::SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
}

std::shared_ptr<dornek::sec::crypto::ITrustStore> SessionCryptoFixture::Store() const {
    auto provider = dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment()).takeObject();
    auto store = provider->createTrustStoreManager().takeObject()->createTrustStore("OSKA");
    EXPECT_FALSE(store.isError()) << store.getError().message;
    return store.isError() ? nullptr : store.takeObject();
}

bool SessionCryptoFixture::StoreExists() const {
    // Looks at the file itself, because going through Store() would create the store that is being
    // asked about.
    return std::filesystem::exists(dir_ / "state" / "truststore-OSKA.sqlite");
}

void SessionCryptoFixture::PutKey(const std::string& name, const std::vector<unsigned char>& key) const {
    auto store = Store();
    ASSERT_EQ(store->storeSymmetricKey(*store->makeKeyId(name).takeObject(), key), CryptoResultCode::kSuccess);
}

bool SessionCryptoFixture::HasKey(const std::string& name) const {
    auto store = Store();
    return store->isKeyPresent(*store->makeKeyId(name).takeObject()) == CryptoResultCode::kSuccess;
}

std::vector<unsigned char> SessionCryptoFixture::SmsBytes(unsigned int masterSessionId) {
    std::vector<unsigned char> sms(32);
    for (std::size_t i = 0; i < sms.size(); ++i) {
        // The cast keeps the low byte. For session 120 the first byte is 840 + 0 + 5 = 845, which
        // is 77 modulo 256, and the next is 90.
        sms[i] = static_cast<unsigned char>(std::size_t{masterSessionId} * 7 + i * 13 + 5);
    }
    return sms;
}

void SessionCryptoFixture::PutSms(unsigned int masterSessionId, bool confirmed) const {
    PutKey(oska::common::MakeSharedSecretName(masterSessionId), SmsBytes(masterSessionId));
    auto store = Store();
    ASSERT_TRUE(oska::common::StoreAuthAndConfBlob(*store, masterSessionId,
                                                   oska::common::AuthenticationAlgorithm::eHmacSha256,
                                                   oska::common::AuthenticationAndCipheringAlgorithm::eAes256Gcm));
    // Without this record the secret is present but unconfirmed, a state that tests can ask for on
    // purpose.
    if (confirmed) {
        ASSERT_TRUE(oska::common::StoreSecretConfirmationBlob(*store, masterSessionId));
    }
}

}  // namespace oska::session_handler::testing

// The ECU key inside a real TPM 2.0 (swtpm through OpenSSL's tpm2 provider): provisioned by
// oska-provision, signing containers that the stock openssl tool verifies, and a key file
// that is useless without the TPM that made it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dornek/sec/crypto/CryptoApi.h"
#include "dornek/sec/kapsa/KapsaOids.h"
#include "dornek/sec/kapsa/SignedContainer.h"
#include "oska_test/Command.h"
#include "oska_test/SoftwareTpm.h"
#include "oska_test/TempDir.h"

namespace oska_messages_test {
namespace {

namespace crypto = dornek::sec::crypto;
namespace kapsa = dornek::sec::kapsa;
using Bytes = std::vector<unsigned char>;

class TpmSignedContainer_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = oska_test::SoftwareTpm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        tpm_ = std::make_unique<oska_test::SoftwareTpm>();
        ASSERT_TRUE(tpm_->Started());
        std::string command = OSKA_PROVISION_TOOL;
        command += " --out " + (dir_ / "pki").string();
        command += " --tpm-tcti '" + tpm_->Tcti() + "' >/dev/null";
        ASSERT_TRUE(oska_test::RunCommand(command));
    }

    std::filesystem::path Zeph() const { return dir_ / "pki" / "zeph"; }
    std::filesystem::path KeyFile() const { return Zeph() / "ECU_BASE_CERT.tss2.pem"; }

    // Signs `payload` with the TPM-held ECU key, as the service does for a DH1; the test
    // process plays the composition root, which hands the provider its TPM.
    kapsa::KapsaResult<Bytes> Sign(const Bytes& payload) {
        ::setenv("TPM2OPENSSL_TCTI", tpm_->Tcti().c_str(), 1);
        crypto::CryptoSettings settings;
        settings.stateDirectory = dir_ / "state";
        settings.zephDirectory = Zeph();
        settings.ecuTpmKey = crypto::TpmKeyLocation{tpm_->Tcti(), KeyFile().string()};
        auto provider = crypto::initCryptoLib(settings).takeObject();
        auto zeph = provider->createTrustStoreManager().takeObject()->lookupForZEPHStore().takeObject();
        const kapsa::SignedContainerFactory factory(provider, zeph, nullptr);
        auto encoder = factory.CreateCertificateChainEncoder(kapsa::kSignatureEcdsaP256Sha256,
                                                             zeph->makeKeyId("ECU_BASE_CERT").takeObject(), false);
        if (encoder.isError())
            return kapsa::KapsaResult<Bytes>::Error(encoder.getError().code, encoder.getError().message);
        kapsa::AuxiliaryData aux;
        aux.timestamp = 1704067200;
        return encoder.getObject()->encode(payload, aux);
    }

    oska_test::TempDir dir_{"oska-tpm-kapsa"};
    std::unique_ptr<oska_test::SoftwareTpm> tpm_;
};

TEST_F(TpmSignedContainer_test, ProvisioningLeavesOnlyTheTpmWrappedKey) {
    EXPECT_FALSE(std::filesystem::exists(Zeph() / "ECU_BASE_CERT.key.pem"));
    EXPECT_EQ(oska_test::ReadFile(KeyFile()).rfind("-----BEGIN TSS2 PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(std::filesystem::status(KeyFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The file alone signs nothing: openssl without the tpm2 provider cannot read a key from it,
// and with the provider but another TPM it cannot sign (the key is wrapped by its own TPM).
TEST_F(TpmSignedContainer_test, TheKeyFileCannotSignWithoutItsTpm) {
    oska_test::WriteFile(dir_ / "data", "data");
    const std::string key = KeyFile().string();
    const std::string arguments = " -sign -rawin -digest sha256 -inkey " + key + " -in " + (dir_ / "data").string() +
                                  " -out " + (dir_ / "sig").string() + " 2>/dev/null";
    const std::string sign = "openssl pkeyutl" + arguments;
    const std::string withProvider = "openssl pkeyutl -provider tpm2 -provider default" + arguments;
    EXPECT_FALSE(oska_test::RunCommand("openssl pkey -in " + key + " -noout 2>/dev/null"));
    EXPECT_FALSE(oska_test::RunCommand(sign));
    const oska_test::SoftwareTpm other;
    ASSERT_TRUE(other.Started());
    EXPECT_FALSE(oska_test::RunCommand(other.ShellEnvironment() + withProvider));
    // Its own TPM signs with it (the same command, so the refusals above are the key's).
    EXPECT_TRUE(oska_test::RunCommand(tpm_->ShellEnvironment() + withProvider));
}

TEST_F(TpmSignedContainer_test, StockOpensslVerifiesAContainerSignedInTheTpm) {
    const Bytes payload{'D', 'H', '1', 0x00, 0xFF};
    auto container = Sign(payload);
    ASSERT_FALSE(container.isError()) << container.getError().message;
    oska_test::WriteFile(dir_ / "dh1.der", std::string(container.getObject().begin(), container.getObject().end()));
    const auto verified = oska_test::RunCommand(
        "openssl cms -verify -binary -inform DER -in " + (dir_ / "dh1.der").string() + " -CAfile " +
        (Zeph() / "PRODUCT_PKI_ROOT_CERT.cert.pem").string() + " -purpose any 2>/dev/null");
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, std::string(payload.begin(), payload.end()));
}

TEST_F(TpmSignedContainer_test, AKeyFileThatIsNoTss2KeyIsRefused) {
    const auto plain = dir_ / "plain.key.pem";
    ASSERT_TRUE(oska_test::RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                                      plain.string() + " 2>/dev/null"));
    const auto problem = crypto::TpmKeyProblem({tpm_->Tcti(), plain.string()});
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("is not a TSS2 key file"), std::string::npos) << *problem;
}

}  // namespace
}  // namespace oska_messages_test

/*
 * Checks how the ECU's VIN and diagnostic address are read from its certificate, and what follows
 * when they cannot be. UseIssuer builds a small certificate chain and redirects OSKA_ZEPH_DIR to
 * it, so it has to run before a provider or a SessionCrypto is created from the settings. The
 * tests then start a BasicInformationMorva1 over such a provider and compare its getters and log
 * records.
 */
#include <cstdlib>

#include "SessionCryptoFixture.h"
#include "oska_test/Command.h"
#include "oska_test/TestCryptoSettings.h"
#include "session_crypto/BasicInformationMorva1.h"
#include "session_crypto/SessionCrypto.h"

namespace oska::session_handler::testing {
namespace {

using dornek::info::BasicInformationMorva1;
using hvl_logging::EHVLLogLevel;

class EcuIdentityTest : public SessionCryptoFixture {
protected:
    // A ZEPH store whose ECU certificate is issued by a CA with this common name.
    void UseIssuer(const std::string& commonName) {
        // The directory is reused within a test, so another call overwrites the keys and
        // certificates of the one before.
        const auto zeph = dir_ / "zeph";
        std::filesystem::create_directories(zeph);
        const std::string d = zeph.string();
        // The CA signs itself under the given name and then issues the ECU certificate, whose own
        // subject is just "ecu"; the name is thus found only as the issuer. The chain file lists
        // the ECU certificate first. The name sits inside single quotes and a slash-separated
        // subject, so it must contain neither character.
        const std::string script =
            "cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
            " -out ca.pem -subj '/CN=" +
            commonName +
            "' -days 2 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ECU_BASE_CERT.key.pem"
            " -out ecu.csr -subj '/CN=ecu' 2>/dev/null"
            " && openssl x509 -req -in ecu.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 -out ecu.pem 2>/dev/null"
            " && cat ecu.pem ca.pem > ECU_BASE_CERT.chain.pem";
        ASSERT_TRUE(oska_test::RunCommand(script));
        ::setenv("OSKA_ZEPH_DIR", d.c_str(), 1);
    }

    // A provider over the stores the test environment names now.
    static std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider> TestProvider() {
        return dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment()).takeObject();
    }
};

TEST_F(EcuIdentityTest, VinAndAddressComeFromTheIssuerCommonName) {
    // The name is split at its first colon: "VIN123:0A:1B" gives "VIN123" and "0A:1B". An empty
    // part before the colon still yields an address, while a name without a colon yields neither.
    const struct {
        const char* commonName;
        const char* vin;
        const char* address;
    } cases[] = {
        {"VIN123:0A1B", "VIN123", "0A1B"},
        {"VIN123:0A:1B", "VIN123", "0A:1B"},
        {":0A1B", "", "0A1B"},
        {"NOSEPARATOR", "", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.commonName);
        UseIssuer(testCase.commonName);
        // Clearing in each round means that the checks after the loop see only the records of the
        // last case, NOSEPARATOR.
        log_->Clear();
        BasicInformationMorva1 sut(TestProvider());
        sut.start();
        EXPECT_EQ(sut.getZephVIN().get(), testCase.vin);
        EXPECT_EQ(sut.getZephHostDiagnosticNodeAddress(), testCase.address);
    }
    EXPECT_TRUE(
        log_->Contains("BasicInformationMorva1: Not able to parse CommonName: NOSEPARATOR", EHVLLogLevel::kError));
    EXPECT_TRUE(log_->Contains("BasicInformationMorva1: ECU parameters parsing failed", EHVLLogLevel::kError));
}

TEST_F(EcuIdentityTest, AnEmptyVinMakesEveryMacTagFail) {
    UseIssuer(":0A1B");
    // The secret is stored and confirmed, so the failure below cannot come from a missing secret.
    PutSms(120, true);
    // A new object is needed, because the fixture built sut_ in SetUp, before the issuer was
    // changed.
    auto sut =
        std::make_shared<oska::session_handler::SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    std::vector<unsigned char> tag;
    EXPECT_EQ(sut->CreateMacTag(SessionCryptoIf::DhMessageType::eDh2, 120, "broker", tag), OskaReturnCodes::eFailure);
    EXPECT_TRUE(tag.empty());
    // The failure must leave no derived MAC key behind in the trust store either.
    EXPECT_FALSE(HasKey("session_120_0_Mac"));
}

TEST_F(EcuIdentityTest, MissingZephStoreLeavesTheIdentityEmpty) {
    ::setenv("OSKA_ZEPH_DIR", (dir_ / "absent").c_str(), 1);
    // Construction and start have to survive the missing directory; the problem shows only in the
    // log and in the empty VIN.
    BasicInformationMorva1 sut(TestProvider());
    sut.start();
    EXPECT_EQ(sut.getZephVIN().get(), "");
    EXPECT_TRUE(log_->Contains("BasicInformationMorva1: ZEPHStore not found, error: 4", EHVLLogLevel::kError));
    EXPECT_TRUE(log_->Contains("BasicInformationMorva1: ECU parameters parsing failed"));
}

TEST_F(EcuIdentityTest, OnlyVinAndAddressAreSupported) {
    // The object is never started, so these answers do not depend on an identity. An invalid
    // future has no result to wait for, so callers have to test valid() before they call get().
    auto first = std::make_shared<BasicInformationMorva1>(TestProvider());
    EXPECT_FALSE(first->getSparePartNumber().valid());
    EXPECT_FALSE(first->getApplicationSoftwareVersionNumber().valid());
    EXPECT_FALSE(first->getEcuHardwareVersionNumber().valid());
    EXPECT_EQ(first->getPartitionDiagnosticNodeAddress(), "");
    EXPECT_TRUE(log_->Contains("BasicInformationMorva1: getSparePartNumber not supported", EHVLLogLevel::kError));
}

}  // namespace
}  // namespace oska::session_handler::testing

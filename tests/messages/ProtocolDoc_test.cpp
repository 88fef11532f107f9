// What docs/protocol.md gives a backend team, checked against the service's own code so the
// document cannot drift: the openssl commands it shows, run as written on the files
// oska-provision makes, and the sample containers under docs/examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "TestPki.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1.pb.h"
#include "XOLA_CT_E2EKeyAndCapabilityAgreementDH2_v1.pb.h"
#include "messages/FndKapsaCodec.h"
#include "messages/KapsaCodecIf.h"
#include "messages/MessageFactory.h"
#include "oska_ports/MessageFactoryIf.h"
#include "oska_test/Command.h"
#include "oska_test/TempDir.h"
#include "oska_test/TestCryptoSettings.h"
#include "session_crypto/SessionCrypto.h"

namespace oska_messages_test {
namespace {

using namespace std::chrono_literals;
using kapsa_codec::KapsaCodecIf;
using oska::session_handler::MessageFactoryIf;
using oska::session_handler::OskaReturnCodes;
using oska::session_handler::SessionCryptoIf;
using oska::session_handler::TimeStamp;
using Bytes = std::vector<unsigned char>;
using Dh1 = domain::backend::proto::XOLACOE2EKeyAndCapabilityAgreementDH1V1;
using Dh2 = domain::backend::proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1;
namespace crypto = dornek::sec::crypto;

const std::filesystem::path kDocs = OSKA_DOCS_DIR;
const std::string kHost = "mqtt.backend.example";
// The signingTime of the sample containers (docs/protocol.md, "Sample containers").
constexpr std::int64_t kSampleTime = 1797435815;
// The worked example: the secret of master session 124, the DH1 tag under it, the DH2 payload.
const std::string kSms124 = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
const std::string kDh1Tag = "5f978fa99b83ebba2f3e4f24008ed5931060556bb97e3b42e01d3b6acf51e7b6";
const std::string kDh2Payload =
    "0a0a0a02100012020800187c10011802"
    "2220de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"
    "2a20792534ce47c80ecb3c101c496c6b266a7c10ab579d5eed05dae3360953748897"
    "3214323032342d30312d30315430303a30303a30305a";

TimeStamp Seconds(std::int64_t s) { return TimeStamp(std::chrono::nanoseconds(s * 1000000000LL)); }
TimeStamp Now() { return TimeStamp(TimeStamp::TimePoint(std::chrono::system_clock::now().time_since_epoch())); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The fenced block (of any kind) that follows `marker` in docs/protocol.md.
std::string BlockAfter(const std::string& marker) {
    const std::string doc = oska_test::ReadFile(kDocs / "protocol.md");
    const auto at = doc.find(marker);
    if (at == std::string::npos) return {};
    const auto open = doc.find("```", at);
    const auto start = doc.find('\n', open);
    const auto close = doc.find("\n```", start);
    if (open == std::string::npos || start == std::string::npos || close == std::string::npos) return {};
    return doc.substr(start + 1, close - start);
}

// A decoded DH1 of the worked example's next agreement, signed at `signedAt`: msid 125,
// primary 124 and the tag under 124; its message in `message`.
void ExpectDh1For125WithPrimary124(const KapsaCodecIf::DecodeResult& decoded, std::int64_t signedAt, Dh1& message) {
    ASSERT_EQ(decoded.status, 0U);
    EXPECT_EQ(decoded.header.timestamp, signedAt);
    ASSERT_TRUE(message.ParseFromString(ToText(decoded.payload)));
    EXPECT_EQ(message.identifiers().msid(), 125);
    EXPECT_EQ(message.primary_master_session_id(), 124);
    EXPECT_EQ(
        oska_test::ToHex(Bytes(message.key_confirmation_mac_tag().begin(), message.key_confirmation_mac_tag().end())),
        kDh1Tag);
}

class ProtocolDoc_test : public ::testing::Test {
protected:
    // The vehicle's message factory, with the worked example's secret of master session 124
    // in its trust store.
    std::shared_ptr<MessageFactoryIf> FactoryHoldingTheSecretOf124() const {
        auto store = dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment())
                         .takeObject()
                         ->createTrustStoreManager()
                         .takeObject()
                         ->createTrustStore("OSKA")
                         .takeObject();
        EXPECT_EQ(
            store->storeSymmetricKey(*store->makeKeyId("shared_secret_124").takeObject(), oska_test::FromHex(kSms124)),
            crypto::CryptoResultCode::kSuccess);
        return std::make_shared<oska::session_handler::MessageFactory>(
            std::make_shared<oska::session_handler::SessionCrypto>("OSKA",
                                                                   oska_test::CryptoSettingsOfTestEnvironment()),
            oska_test::CryptoSettingsOfTestEnvironment());
    }

    ProtocolDoc_test() {
        setenv("OSKA_STATE_DIR", (dir_ / "state").c_str(), 1);
        setenv("OSKA_ZEPH_DIR", pki_.ZephDir().c_str(), 1);
        unsetenv("OSKA_CRL_POLICY");
        unsetenv("OSKA_TRUST_STORE_KEY_FILE");
        unsetenv("CREDENTIALS_DIRECTORY");
    }

    const TestPki& pki_ = TestPki::Shared();
    oska_test::TempDir dir_{"oska-protocol-doc"};
};

// The signing commands of the document, on the files oska-provision writes for the backend,
// make a DH0 with no payload that the vehicle accepts; the check command passes on it.
TEST_F(ProtocolDoc_test, DocumentedSigningCommandsMakeADh0TheVehicleAccepts) {
    const std::string commands = BlockAfter("<!-- checked by ProtocolDoc_test: signing -->");
    ASSERT_FALSE(commands.empty());
    const auto work = dir_ / "backend";
    std::filesystem::create_directories(work);
    for (const char* name : {"agent.key.pem", "agent.chain.pem", "root.cert.pem"}) {
        std::filesystem::copy_file(pki_.Agent().key.parent_path() / name, work / name);
    }
    oska_test::WriteFile(work / "payload.bin", "");
    oska_test::WriteFile(work / "commands.sh", commands);
    const auto ran = oska_test::RunCommand("cd '" + work.string() + "' && bash -e commands.sh > run.log 2>&1");
    ASSERT_TRUE(ran) << commands << "\n" << oska_test::ReadFile(work / "run.log");
    EXPECT_EQ(oska_test::ReadFile(work / "check.bin"), "");

    auto sut = std::make_shared<oska::session_handler::MessageFactory>(
        std::make_shared<oska::session_handler::SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment()),
        oska_test::CryptoSettingsOfTestEnvironment());
    EXPECT_EQ(sut->HandleDH0Message(ReadBytes(work / "container.der"), Now(), 120s, 300s), OskaReturnCodes::eOk);
}

// The samples still verify against their root at their signingTime and carry the documented
// values: DH1 of the worked example's next agreement (its tag under the primary 124), the
// example's DH2, and a DH0 without payload; only the two backend containers pass as agents.
TEST_F(ProtocolDoc_test, SampleContainersVerifyAndCarryTheDocumentedValues) {
    const auto zeph = dir_ / "sample-zeph";
    std::filesystem::create_directories(zeph);
    std::filesystem::copy_file(kDocs / "examples" / "root.cert.pem", zeph / "PRODUCT_PKI_ROOT_CERT.cert.pem");
    setenv("OSKA_ZEPH_DIR", zeph.c_str(), 1);
    const auto codec =
        std::make_shared<kapsa_codec::FndKapsaCodec>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    const auto decode = [&](const char* name, KapsaCodecIf::DecodeUseCase useCase) {
        return codec->DecodeAt(ToText(ReadBytes(kDocs / "examples" / name)), true, useCase, kSampleTime);
    };

    const auto dh1 = decode("dh1.der", KapsaCodecIf::Any);
    Dh1 message;
    ExpectDh1For125WithPrimary124(dh1, kSampleTime, message);
    EXPECT_EQ(message.ephemeral_public_key().size(), 32U);
    EXPECT_NE(decode("dh1.der", KapsaCodecIf::OskaAgent).status, 0U);

    const auto dh2 = decode("dh2.der", KapsaCodecIf::OskaAgent);
    ASSERT_EQ(dh2.status, 0U);
    EXPECT_EQ(dh2.header.timestamp, kSampleTime);
    EXPECT_EQ(oska_test::ToHex(dh2.payload), kDh2Payload);

    const auto dh0 = decode("dh0.der", KapsaCodecIf::OskaAgent);
    ASSERT_EQ(dh0.status, 0U);
    EXPECT_EQ(dh0.header.timestamp, kSampleTime);
    EXPECT_TRUE(dh0.payload.empty());
}

// The agreement-ahead vector: the documented commands, run as written, give the documented
// ids of the signing time and the DH1 tag; the vehicle's own DH1 for 125 with primary 124,
// built at that time, carries them and the documented payload.
TEST_F(ProtocolDoc_test, AgreementAheadVectorMatchesTheServicesDh1) {
    const std::string marker = "<!-- checked by ProtocolDoc_test: agreement ahead -->";
    const std::string commands = BlockAfter(marker);
    ASSERT_FALSE(commands.empty());
    const std::string expected = BlockAfter("Its output, and the DH1 payload");
    ASSERT_FALSE(expected.empty());
    oska_test::WriteFile(dir_ / "ahead.sh", commands);
    ASSERT_TRUE(oska_test::RunCommand("bash -e '" + (dir_ / "ahead.sh").string() + "' > '" +
                                      (dir_ / "ahead.out").string() + "' 2>&1"))
        << oska_test::ReadFile(dir_ / "ahead.out");
    const std::string output = oska_test::ReadFile(dir_ / "ahead.out");
    ASSERT_EQ(expected.substr(0, output.size()), output);
    std::string tag = output.substr(output.find('\n') + 1, 64);
    std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
    ASSERT_EQ(tag, kDh1Tag);

    constexpr std::int64_t kSigningTime = 1799539200;
    const TimeStamp signedAt = Seconds(kSigningTime);
    EXPECT_EQ(signedAt.GetMasterSessionId(), 124U);
    EXPECT_EQ(signedAt.GetSessionId(), 124U * 24U);
    EXPECT_NE(expected.find("signingTime " + std::to_string(kSigningTime) + " (" + signedAt.ToDateTime() + ")"),
              std::string::npos);

    const Bytes dh1 = FactoryHoldingTheSecretOf124()->CreateDH1Message(125, 124, signedAt, kHost);
    ASSERT_FALSE(dh1.empty());
    const auto codec =
        std::make_shared<kapsa_codec::FndKapsaCodec>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    Dh1 message;
    ExpectDh1For125WithPrimary124(codec->DecodeAt(ToText(dh1), true, KapsaCodecIf::Any, kSigningTime), kSigningTime,
                                  message);
    message.set_ephemeral_public_key(
        ToText(oska_test::FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
    // The payload lines of the block, its hexadecimal digits only.
    const auto from = expected.find("DH1 payload");
    const auto to = expected.find("container", from);
    ASSERT_NE(to, std::string::npos);
    std::string payload;
    for (char c : expected.substr(from + 11, to - from - 11)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) payload += c;
    }
    const std::string serialized = message.SerializeAsString();
    EXPECT_EQ(oska_test::ToHex(Bytes(serialized.begin(), serialized.end())), payload);
}

// Remakes the samples with the test PKI of this build, signed now: run with
// --gtest_also_run_disabled_tests, then put the printed time into kSampleTime and the document.
TEST_F(ProtocolDoc_test, DISABLED_WriteSampleContainers) {
    const auto out = kDocs / "examples";
    std::filesystem::create_directories(out);
    const std::int64_t now = Now().ToUnixTime();

    auto factory = FactoryHoldingTheSecretOf124();
    const Bytes dh1 = factory->CreateDH1Message(125, 124, Seconds(now), kHost);
    ASSERT_FALSE(dh1.empty());

    std::filesystem::copy_file(pki_.RootCert(), out / "root.cert.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(out / "root.cert.pem",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    WriteBytes(out / "dh1.der", dh1);
    WriteBytes(out / "dh2.der", pki_.Sign(pki_.Agent(), oska_test::FromHex(kDh2Payload), now, dir_.Path()));
    WriteBytes(out / "dh0.der", pki_.Sign(pki_.Agent(), {}, now, dir_.Path()));
    std::cout << "sample containers signed at " << now << " (" << Seconds(now).ToDateTime() << ") in " << out << "\n";
}

}  // namespace
}  // namespace oska_messages_test

// The signed-container library against the real ZEPH store of a provisioned test PKI, and
// against the openssl command line in both directions.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "CarriedCertificates.h"
#include "TestPki.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "dornek/sec/crypto/OpenSslHandles.h"
#include "dornek/sec/kapsa/KapsaOids.h"
#include "dornek/sec/kapsa/SignedContainer.h"
#include "oska_test/TempDir.h"

namespace oska_messages_test {
namespace {

using namespace std::chrono_literals;

namespace crypto = dornek::sec::crypto;
namespace kapsa = dornek::sec::kapsa;
using Bytes = std::vector<unsigned char>;
using kapsa::KAPSAResultCode;
using Path = std::filesystem::path;
using UseCase = dornek::sec::ccx::EVornPathUseCase;

// Unwraps a result or throws with the step's name in front of the library's message. The
// ZephAccess constructor needs this because a gtest ASSERT cannot leave a constructor, and a throw
// in a fixture member ends the test with a readable reason.
template <typename T>
T Take(crypto::ErrorOrObjectResult<T> result, const std::string& what) {
    if (result.isError()) throw std::runtime_error(what + ": " + result.getError().message);
    return result.takeObject();
}

// Opens the ZEPH store in `zephDir` through the crypto library, as the service does.
struct ZephAccess {
    // The state directory lies under the test's own temporary directory, while the ZEPH directory
    // is passed separately, so several accesses can share one state and read different stores. The
    // steps depend on one another: the provider makes the manager, and the manager looks up the
    // store.
    ZephAccess(const oska_test::TempDir& dir, const Path& zephDir) {
        crypto::CryptoSettings settings;
        settings.stateDirectory = dir / "state";
        settings.zephDirectory = zephDir;
        provider = Take(crypto::initCryptoLib(settings), "initCryptoLib");
        auto manager = Take(provider->createTrustStoreManager(), "createTrustStoreManager");
        zeph = Take(manager->lookupForZEPHStore(), "lookupForZEPHStore");
    }
    // Builds a new factory at every call, so a setting made on one returned factory does not reach
    // the next. A test that sets a revocation policy has to keep the factory in a variable, as
    // DecodeWithStore does.
    kapsa::SignedContainerFactory Factory() const { return kapsa::SignedContainerFactory(provider, zeph, trustStore); }

    std::shared_ptr<crypto::ICryptoServiceProvider> provider;
    std::shared_ptr<crypto::IZEPHStore> zeph;
    std::shared_ptr<crypto::ITrustStore> trustStore;  // the library keeps nothing in it
};

// Gives each test a vehicle that can sign with its own key and decode, plus the openssl command
// line as the other party. Encode makes containers with the vehicle certificate and
// SignWithOpenssl makes them with any credentials, while Decode and Code turn the outcome into one
// result code to compare.
class SignedContainer_test : public ::testing::Test {
protected:
    const TestPki& pki_ = TestPki::Shared();
    oska_test::TempDir dir_{"oska-kapsa"};
    // Built from the two members above it, and members are initialised in declaration order, so it
    // must stay below them.
    ZephAccess vehicle_{dir_, pki_.ZephDir()};
    // Holds a zero byte, a byte that is not valid UTF-8 and a line feed, so handling the payload
    // as a C string, as text or with converted line ends would change it and show up in the
    // comparisons.
    Bytes payload_{'D', 'H', 0x00, 0x01, 0xFF, '\n'};

    // Signs payload_ with the vehicle's key pair from the given store. A failure is recorded with
    // EXPECT and yields empty bytes, because ASSERT cannot be used in a function that returns a
    // value; the test goes on and fails again where it uses the container.
    Bytes Encode(const kapsa::AuxiliaryData& aux, const ZephAccess& zeph) {
        auto encoder = zeph.Factory().CreateCertificateChainEncoder(
            kapsa::kSignatureEcdsaP256Sha256, zeph.zeph->makeKeyId("ECU_BASE_CERT").takeObject(), false);
        EXPECT_FALSE(encoder.isError());
        auto container = encoder.getObject()->encode(payload_, aux);
        EXPECT_FALSE(container.isError()) << container.getError().message;
        return container.isError() ? Bytes{} : container.takeObject();
    }
    // The default is 19723 days of 86400 seconds after the epoch, which is 2024-01-01 00:00:00
    // UTC. The openssl print test looks for that date as text, and the byte-change test expects
    // the same number back, so the three must change together.
    Bytes Encode(std::int64_t timestamp = 1704067200) {
        kapsa::AuxiliaryData aux;
        aux.timestamp = timestamp;
        return Encode(aux, vehicle_);
    }
    // The default use case accepts an agent as signer. Containers from Encode carry the vehicle
    // certificate and therefore need UseCase::eAny to be accepted.
    kapsa::KapsaResult<Bytes> Decode(const Bytes& container, UseCase useCase = UseCase::eOskaAgent,
                                     bool revocation = true, kapsa::AuxiliaryData* aux = nullptr) {
        auto root = vehicle_.zeph->makeCertId("PRODUCT_PKI_ROOT_CERT").takeObject();
        // Revocation checking is switched by the fourth argument: the root's id turns it on and a
        // null pointer turns it off. The third argument, the trust anchor, is the same in both
        // cases.
        auto decoder = vehicle_.Factory().CreateCertificateChainDecoder(vehicle_.provider, useCase, root,
                                                                        revocation ? root : nullptr, false);
        EXPECT_FALSE(decoder.isError());
        // Takes the header when the caller did not ask for it, since decode needs an object to
        // fill.
        kapsa::AuxiliaryData local;
        return decoder.getObject()->decode(container, aux != nullptr ? *aux : local);
    }

    // Folds success into eOk, so accepted and refused containers can be compared with one
    // EXPECT_EQ and a table can hold either outcome.
    KAPSAResultCode Code(const kapsa::KapsaResult<Bytes>& result) {
        return result.isError() ? result.getError().code : KAPSAResultCode::eOk;
    }

    int Openssl(const std::vector<std::string>& args) { return RunOpenssl(args, dir_ / "openssl.log"); }

    // openssl cms -sign as a backend team would run it; the signer's chain file holds the
    // signer certificate first, then its issuing CA.
    Bytes SignWithOpenssl(const Credentials& credentials, bool detached = false) {
        // The payload goes through a file and -binary is given below, because without that option
        // openssl converts line ends to the MIME form and the signed content would differ from
        // payload_.
        WriteBytes(dir_ / "payload.bin", payload_);
        std::vector<std::string> args = {"cms",
                                         "-sign",
                                         "-binary",
                                         "-outform",
                                         "DER",
                                         "-md",
                                         "sha256",
                                         "-signer",
                                         credentials.chain.string(),
                                         "-inkey",
                                         credentials.key.string(),
                                         "-in",
                                         (dir_ / "payload.bin").string(),
                                         "-out",
                                         (dir_ / "signed.der").string()};
        // Position 2 is right after "cms" and "-sign". Without -nodetach openssl leaves the
        // payload out of the container, which is what the detached test wants.
        if (!detached) args.insert(args.begin() + 2, "-nodetach");
        const std::string chain = oska_test::ReadFile(credentials.chain);
        // The search starts at 1 to step over the marker at the very start of the file, so it
        // finds the second certificate. With one certificate in the file nothing is found and no
        // -certfile is passed.
        const auto second = chain.find("-----BEGIN CERTIFICATE-----", 1);
        if (second != std::string::npos) {
            oska_test::WriteFile(dir_ / "intermediates.pem", chain.substr(second));
            // openssl takes just the first certificate from the -signer file, so the issuing CA
            // has to be handed over separately to travel in the container. Without it a receiver
            // that holds only the root could not build the chain.
            args.insert(args.end(), {"-certfile", (dir_ / "intermediates.pem").string()});
        }
        EXPECT_EQ(Openssl(args), 0) << oska_test::ReadFile(dir_ / "openssl.log");
        return ReadBytes(dir_ / "signed.der");
    }
};

TEST_F(SignedContainer_test, OurContainerVerifiesWithOpensslAndCarriesSignerAndIntermediateOnly) {
    const Bytes container = Encode(1704067200);
    WriteBytes(dir_ / "c.der", container);

    // Only the root is given as an anchor, so this passes only if the container itself brings the
    // intermediate that links the signer to it.
    ASSERT_EQ(Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-CAfile", pki_.RootCert().string(), "-in",
                       (dir_ / "c.der").string(), "-out", (dir_ / "out.bin").string()}),
              0)
        << oska_test::ReadFile(dir_ / "openssl.log");
    EXPECT_EQ(ReadBytes(dir_ / "out.bin"), payload_);

    ASSERT_EQ(Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", (dir_ / "c.der").string(), "-out",
                       (dir_ / "print.txt").string()}),
              0);
    const std::string printed = oska_test::ReadFile(dir_ / "print.txt");
    EXPECT_NE(printed.find("signingTime"), std::string::npos);
    // This is 1704067200 as openssl prints it. CMS writes signing times from 1950 to 2049 as
    // UTCTime, hence the type name in the text.
    EXPECT_NE(printed.find("UTCTIME:Jan  1 00:00:00 2024 GMT"), std::string::npos);
    EXPECT_NE(printed.find("ecdsa-with-SHA256"), std::string::npos);

    const unsigned char* cursor = container.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(container.size()));
    ASSERT_NE(cms, nullptr);
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    // Must be an ASSERT: the loop below reads entries 0 and 1 without checking the size again.
    ASSERT_EQ(sk_X509_num(certs), 2);
    for (int i = 0; i < 2; ++i) {
        // EXFLAG_SS marks a self-signed certificate, which among the signer, its issuing CA and
        // the root is true of the root alone.
        EXPECT_EQ(X509_get_extension_flags(sk_X509_value(certs, i)) & EXFLAG_SS, 0U) << "root must not travel";
    }
    // CMS_get1_certs hands out its own references, so the stack and its certificates are released
    // separately from the container.
    sk_X509_pop_free(certs, X509_free);
    CMS_ContentInfo_free(cms);
}

TEST_F(SignedContainer_test, HeaderRoundTripsAsSignedAttributes) {
    // The time is 10950 days before the epoch, -946080000 seconds, which falls in January 1940. It
    // covers negative values and a year before 1950, where CMS requires GeneralizedTime instead of
    // UTCTime. The auxiliary bytes begin with zero and are not valid UTF-8, so they must be kept
    // as bytes.
    kapsa::AuxiliaryData in{"first", -86400L * 365 * 30, {0x00, 0xFE}, "second"};
    const Bytes container = Encode(in, vehicle_);
    kapsa::AuxiliaryData out;
    // The signer is the vehicle, so any use is allowed here; revocation is left out because this
    // test is about the header.
    auto result = Decode(container, UseCase::eAny, false, &out);
    ASSERT_FALSE(result.isError()) << result.getError().message;
    EXPECT_EQ(result.getObject(), payload_);
    EXPECT_EQ(out.firstText, in.firstText);
    EXPECT_EQ(out.timestamp, in.timestamp);
    EXPECT_EQ(out.auxBytes, in.auxBytes);
    EXPECT_EQ(out.secondText, in.secondText);

    // Empty fields add no attribute at all.
    WriteBytes(dir_ / "c.der", Encode());
    ASSERT_EQ(Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", (dir_ / "c.der").string(), "-out",
                       (dir_ / "print.txt").string()}),
              0);
    // The container still has its signing time, so the timestamp is not among the attributes under
    // this arc. The search covers the whole printout, where an attribute under the arc would show
    // its object id in dotted form.
    EXPECT_EQ(oska_test::ReadFile(dir_ / "print.txt").find(kapsa::kOidArc), std::string::npos);
}

TEST_F(SignedContainer_test, OpensslSignedAgentContainerDecodesWithItsSigningTime) {
    // openssl stamps the container with its own clock, so the exact time is unknown. Reading the
    // clock before and after gives bounds in whole seconds, and both ends count as correct because
    // signing may finish within the same second.
    const std::int64_t before = std::time(nullptr);
    const Bytes container = SignWithOpenssl(pki_.Agent());
    const std::int64_t after = std::time(nullptr);
    kapsa::AuxiliaryData aux;
    auto result = Decode(container, UseCase::eOskaAgent, true, &aux);
    ASSERT_FALSE(result.isError()) << result.getError().message;
    EXPECT_EQ(result.getObject(), payload_);
    EXPECT_GE(aux.timestamp, before);
    EXPECT_LE(aux.timestamp, after);
    // Plain openssl writes none of the header attributes, and their absence must decode as empty
    // fields and not as an error.
    EXPECT_TRUE(aux.firstText.empty() && aux.auxBytes.empty() && aux.secondText.empty());
}

TEST_F(SignedContainer_test, SignerTrustIsCheckedAtTheCurrentTimeAndForTheUseCase) {
    struct Case {
        std::string name;
        Credentials signer;
        UseCase useCase;
        KAPSAResultCode expected;
    };
    // The vehicle certificate appears twice with the use case as the sole difference, which shows
    // that the agent check refuses it and not the chain. An expired agent gets a code of its own,
    // so an operator can tell a lapsed certificate from a wrong one.
    const std::vector<Case> cases = {
        {"agent", pki_.Agent(), UseCase::eOskaAgent, KAPSAResultCode::eOk},
        {"vehicle certificate as agent", pki_.Ecu(), UseCase::eOskaAgent, KAPSAResultCode::eSignerNotTrusted},
        {"vehicle certificate, any use", pki_.Ecu(), UseCase::eAny, KAPSAResultCode::eOk},
        {"plain certificate as agent", pki_.PlainAgent(), UseCase::eOskaAgent, KAPSAResultCode::eSignerNotTrusted},
        {"foreign root", pki_.ForeignAgent(), UseCase::eAny, KAPSAResultCode::eSignerNotTrusted},
        {"expired agent", pki_.ExpiredAgent(), UseCase::eOskaAgent, KAPSAResultCode::eSignerNotValidNow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Code(Decode(SignWithOpenssl(c.signer), c.useCase)), c.expected);
    }
}

// Flips one byte inside the first occurrence of `part` in the container.
Bytes Tamper(Bytes container, const Bytes& part, std::size_t offset) {
    // The container is a copy, so the caller's bytes stay as they were and can be changed again
    // elsewhere. The offset counts from the start of the part and must be below its size. Flipping
    // one bit keeps every length, so the outer DER structure still adds up.
    const auto at = std::search(container.begin(), container.end(), part.begin(), part.end());
    EXPECT_NE(at, container.end());
    at[static_cast<long>(offset)] ^= 0x01;
    return container;
}

// Reads the first certificate of a PEM file, so for a chain file the result is the signer or the
// CA itself and not what issued it. The DER form is what a container embeds, which lets tests find
// a certificate in it by a plain byte search.
Bytes CertificateDer(const Path& pem) {
    FILE* file = std::fopen(pem.c_str(), "r");
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it goes back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
    return bytes;
}

TEST_F(SignedContainer_test, TamperedPayloadSignatureOrCertificateIsRejected) {
    const Bytes container = SignWithOpenssl(pki_.Agent());
    ASSERT_EQ(Code(Decode(container)), KAPSAResultCode::eOk);

    // Offset 1 turns 'H' (0x48) into 0x49. The signature covers the signed attributes, which hold
    // the payload's digest and are unchanged, so the digest comparison is what fails and the code
    // is not eSignatureInvalid.
    EXPECT_EQ(Code(Decode(Tamper(container, payload_, 1))), KAPSAResultCode::eDigestMismatch);
    // The signature value is the last element of the one SignerInfo: the final bytes.
    Bytes badSignature = container;
    // Three bytes from the end lies within the second number of the ECDSA signature, past its DER
    // headers. The value still parses and the payload digest still matches, so only the signature
    // check can refuse it.
    badSignature[badSignature.size() - 3] ^= 0x01;
    EXPECT_EQ(Code(Decode(badSignature)), KAPSAResultCode::eSignatureInvalid);
    // A byte of the signer certificate's public key, and one of the intermediate's body.
    const Bytes signerCert = CertificateDer(pki_.Agent().chain);
    // Just a refusal is required for changed certificates: depending on the byte, the parse, the
    // match with the signer, the signature or the chain may fail first.
    EXPECT_NE(Code(Decode(Tamper(container, signerCert, signerCert.size() - 90))), KAPSAResultCode::eOk);
    const Bytes caCert = CertificateDer(pki_.BackendCa().chain);
    EXPECT_NE(Code(Decode(Tamper(container, caCert, 40))), KAPSAResultCode::eOk);
}

// The certificates a container carries are parsed once per distinct DER and shared; the
// rest of the container is parsed on its own and judged in full every time.
TEST_F(SignedContainer_test, CarriedCertificatesAreParsedOncePerDistinctBytes) {
    const Bytes container = SignWithOpenssl(pki_.Agent());
    const auto split = kapsa::detail::SplitOffCertificates(container);
    ASSERT_TRUE(split.has_value());
    const Bytes agent = CertificateDer(pki_.Agent().chain);
    const Bytes ca = CertificateDer(pki_.BackendCa().chain);
    // The issuing CA is carried along with the agent because SignWithOpenssl passes it as
    // -certfile.
    ASSERT_EQ(split->certificates.size(), 2U);
    std::vector<Bytes> carried;
    for (const auto& der : split->certificates) carried.emplace_back(der.begin(), der.end());
    // Certificates in a container form a SET OF, where order has no meaning, so either order is
    // right.
    EXPECT_TRUE((carried == std::vector<Bytes>{agent, ca}) || (carried == std::vector<Bytes>{ca, agent}));

    // What is left is the same container without certificates: its signer cannot be found.
    const unsigned char* cursor = split->withoutCertificates.data();
    CMS_ContentInfo* bare = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(split->withoutCertificates.size()));
    ASSERT_NE(bare, nullptr);
    STACK_OF(X509)* none = CMS_get1_certs(bare);
    // CMS_get1_certs may return null when there are no certificates; sk_X509_pop_free accepts
    // null, so the release below needs no check.
    EXPECT_TRUE(none == nullptr || sk_X509_num(none) == 0);
    sk_X509_pop_free(none, X509_free);
    CMS_ContentInfo_free(bare);
    EXPECT_EQ(Code(Decode(split->withoutCertificates)), KAPSAResultCode::eSignerNotFound);
    // With no certificates to split off, the function reports nothing instead of an empty list.
    EXPECT_FALSE(kapsa::detail::SplitOffCertificates(split->withoutCertificates).has_value());

    kapsa::detail::CarriedCertificateCache cache;
    const auto first = cache.Parse(split->certificates);
    const auto second = cache.Parse(split->certificates);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(cache.Size(), 2U);
    // Compares addresses, not contents: both results must point to the same X509 objects, in the
    // order the certificates were passed in. Equal but separately parsed copies would fail here.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(sk_X509_value(first.get(), i), sk_X509_value(second.get(), i));
    // Bytes that are not exactly one certificate are refused and not kept.
    Bytes truncated(agent.begin(), agent.end() - 1);
    Bytes extended = agent;
    extended.push_back(0);
    // One byte short, one byte too many, and an empty SEQUENCE that is well-formed DER but no
    // certificate. The second matters because d2i functions stop at the end of the object and do
    // not themselves complain about what follows.
    for (const Bytes& bad : {truncated, extended, Bytes{0x30, 0x00}}) {
        EXPECT_EQ(cache.Parse({std::span<const unsigned char>(bad)}), nullptr);
    }
    // Still the two from before, so refused bytes take no room in the cache.
    EXPECT_EQ(cache.Size(), 2U);

    // Containers that do not split take the ordinary parse.
    Bytes trailing = container;
    trailing.push_back(0);
    // Besides empty, cut and extended input this tries a bare certificate, which is a complete DER
    // SEQUENCE but not a signed container.
    for (const Bytes& other : {Bytes{}, Bytes(container.begin(), container.end() - 1), trailing, agent}) {
        EXPECT_FALSE(kapsa::detail::SplitOffCertificates(other).has_value());
    }
    // Decoding twice through the shared cache gives the same answer.
    EXPECT_EQ(Code(Decode(container)), KAPSAResultCode::eOk);
    EXPECT_EQ(Code(Decode(container)), KAPSAResultCode::eOk);
}

TEST_F(SignedContainer_test, MalformedInputOfAnyLengthIsRejectedWithoutCrash) {
    const Bytes container = Encode();
    // Covers each proper prefix, from the empty input to one byte short of the whole container.
    for (std::size_t length = 0; length < container.size(); ++length) {
        EXPECT_NE(Code(Decode(Bytes(container.begin(), container.begin() + static_cast<long>(length)))),
                  KAPSAResultCode::eOk)
            << length;
    }
    Bytes trailing = container;
    trailing.push_back(0);
    // The unchanged container would be accepted for any use, so the extra zero byte is the one
    // reason left for the refusal.
    EXPECT_EQ(Code(Decode(trailing, UseCase::eAny)), KAPSAResultCode::eMalformedContainer);
    // One byte over the bound gives eInvalidArgument and not eMalformedContainer, so oversized
    // input is told apart from input that fails to parse.
    EXPECT_EQ(Code(Decode(Bytes(kapsa::kMaxContainerBytes + 1, 0x30))), KAPSAResultCode::eInvalidArgument);
    // A fixed seed makes every run try the same inputs, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 2999. An empty input has no first byte to set, hence the check
        // below.
        Bytes noise(static_cast<std::size_t>(random() % 3000));
        for (auto& byte : noise) byte = static_cast<unsigned char>(random());
        if (!noise.empty() && i % 2 == 0) noise[0] = 0x30;  // looks like a SEQUENCE
        EXPECT_NE(Code(Decode(noise)), KAPSAResultCode::eOk);
    }
    // No single-byte change of a genuine container changes what it says: it is either
    // rejected or (in fields outside the signature, such as version numbers) yields the
    // same payload and header.
    for (std::size_t at = 0; at < container.size(); at += 3) {
        Bytes changed = container;
        changed[at] ^= 0x40;
        kapsa::AuxiliaryData aux;
        const auto result = Decode(changed, UseCase::eAny, true, &aux);
        // Acceptance is allowed here, but then the payload and the time must be the ones that were
        // signed. The time compared is the default of Encode.
        if (!result.isError()) {
            EXPECT_EQ(result.getObject(), payload_) << at;
            EXPECT_EQ(aux.timestamp, 1704067200) << at;
        }
    }
}

TEST_F(SignedContainer_test, DetachedSignatureIsNotAContainer) {
    // The signature is genuine and its signer is a valid agent; what is missing is the payload
    // inside the container.
    EXPECT_EQ(Code(Decode(SignWithOpenssl(pki_.Agent(), true))), KAPSAResultCode::eMissingContent);
}

// An agent container signed through the OpenSSL API with these extra signed attributes
// (object id, ASN.1 type, bytes), so that malformed headers still carry a valid signature.
struct ExtraAttribute {
    const char* oid;
    int type;
    std::string bytes;
};
// CMS_PARTIAL keeps the structure open after the signer is added, so the attributes can go in
// before CMS_final computes the digest and signs. Attributes added after that would not be covered
// by the signature, and the container would be refused for the wrong reason.
Bytes SignWithAttributes(const Credentials& credentials, const Bytes& payload,
                         const std::vector<ExtraAttribute>& attributes) {
    BIO* keyFile = BIO_new_file(credentials.key.c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    BIO* chainFile = BIO_new_file(credentials.chain.c_str(), "r");
    // The first certificate of the chain file is the signer. The loop below goes on from the same
    // BIO, so it collects what follows, the issuing CAs.
    X509* signer = PEM_read_bio_X509(chainFile, nullptr, nullptr, nullptr);
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    while (X509* ca = PEM_read_bio_X509(chainFile, nullptr, nullptr, nullptr)) sk_X509_push(intermediates, ca);
    // PEM reading reports the end of the file as an error and leaves it in the OpenSSL error
    // queue, where a later check could take it for its own.
    ERR_clear_error();  // the end of the chain file
    BIO* in = BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size()));
    // Signer and key are null, so this makes a container with the intermediates and no signature
    // yet; the signer comes with the next call.
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, intermediates, nullptr, CMS_BINARY | CMS_PARTIAL);
    CMS_SignerInfo* si = CMS_add1_signer(cms, signer, key, EVP_sha256(), CMS_BINARY | CMS_PARTIAL);
    for (const auto& attribute : attributes) {
        EXPECT_EQ(CMS_signed_add1_attr_by_txt(si, attribute.oid, attribute.type, attribute.bytes.data(),
                                              static_cast<int>(attribute.bytes.size())),
                  1);
    }
    EXPECT_EQ(CMS_final(cms, in, nullptr, CMS_BINARY), 1);
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &out);
    // A failed encoding returns a negative length, which becomes empty bytes instead of an invalid
    // range.
    Bytes result(out, out + std::max(length, 0));
    OPENSSL_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    // The container took its own references to the intermediates, so the stack and its entries are
    // still released here.
    sk_X509_pop_free(intermediates, X509_free);
    X509_free(signer);
    BIO_free(chainFile);
    EVP_PKEY_free(key);
    BIO_free(keyFile);
    return result;
}

TEST_F(SignedContainer_test, MalformedOrRepeatedHeaderAttributeIsRejected) {
    const ExtraAttribute firstText{kapsa::kOidFirstText, V_ASN1_UTF8STRING, "first"};
    const ExtraAttribute auxBytes{kapsa::kOidAuxBytes, V_ASN1_OCTET_STRING, "aux"};
    kapsa::AuxiliaryData aux;
    // The control case: with well-formed attributes the helper's container is accepted, so the
    // refusals below come from the attributes and not from how it was signed.
    ASSERT_EQ(Code(Decode(SignWithAttributes(pki_.Agent(), payload_, {firstText, auxBytes}), UseCase::eOskaAgent, true,
                          &aux)),
              KAPSAResultCode::eOk);
    EXPECT_EQ(aux.firstText, "first");
    EXPECT_EQ(aux.auxBytes, (Bytes{'a', 'u', 'x'}));

    // The first case uses the same characters under another string type, so it is the ASN.1 type
    // that must be checked. In the last case both values are well-formed, but nothing says whether
    // "a" or "b" counts, so repetition alone is an error.
    const std::vector<std::pair<std::string, std::vector<ExtraAttribute>>> cases = {
        {"first text of the wrong type", {{kapsa::kOidFirstText, V_ASN1_IA5STRING, "first"}}},
        {"auxiliary bytes of the wrong type", {{kapsa::kOidAuxBytes, V_ASN1_UTF8STRING, "aux"}}},
        {"second text twice",
         {{kapsa::kOidSecondText, V_ASN1_UTF8STRING, "a"}, {kapsa::kOidSecondText, V_ASN1_UTF8STRING, "b"}}},
    };
    for (const auto& [name, attributes] : cases) {
        const auto result = Decode(SignWithAttributes(pki_.Agent(), payload_, attributes));
        EXPECT_EQ(Code(result), KAPSAResultCode::eAttributeInvalid) << name;
        if (result.isError()) {
            EXPECT_EQ(result.getError().message, "a header attribute is malformed or repeated") << name;
        }
    }
}

// The DER of an OpenSSL object, written by its `i2d` function.
template <typename Object, typename Encode>
Bytes DerOf(Object* object, Encode encode) {
    // Starting from null makes the i2d function allocate the buffer. A negative length on failure
    // gives an empty result.
    unsigned char* out = nullptr;
    const int length = encode(object, &out);
    Bytes result(out, out + std::max(length, 0));
    OPENSSL_free(out);
    return result;
}

// A CRL of the backend CA that lists the agent certificate, put into the container.
Bytes WithRevocationOf(const Bytes& container, const Credentials& ca, const Path& revokedChain) {
    // The list is valid from now for 24 hours.
    const Bytes der = MakeCrl(ca, {revokedChain}, std::chrono::seconds(0), std::chrono::hours(24));
    const unsigned char* crlCursor = der.data();
    const crypto::CrlPtr crl(d2i_X509_CRL(nullptr, &crlCursor, static_cast<long>(der.size())));
    const unsigned char* cursor = container.data();
    const crypto::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(container.size())));
    // Revocation lists in a container are outside the signed part, so adding one leaves the
    // signature valid. The container takes its own reference, and crl still releases the one held
    // here.
    CMS_add1_crl(cms.get(), crl.get());
    return DerOf(cms.get(), i2d_CMS_ContentInfo);
}

TEST_F(SignedContainer_test, RevokedSignerIsRejectedOnlyWhenRevocationIsChecked) {
    const Bytes revoked = WithRevocationOf(SignWithOpenssl(pki_.Agent()), pki_.BackendCa(), pki_.Agent().chain);
    // The same bytes are refused here and accepted in the next check, so the difference comes from
    // the revocation argument alone.
    EXPECT_EQ(Code(Decode(revoked, UseCase::eOskaAgent, true)), KAPSAResultCode::eSignerRevoked);
    EXPECT_EQ(Code(Decode(revoked, UseCase::eOskaAgent, false)), KAPSAResultCode::eOk);
    // A CRL that lists someone else does not hurt; no CRL at all is accepted (above).
    const Bytes other = WithRevocationOf(SignWithOpenssl(pki_.Agent()), pki_.BackendCa(), pki_.PlainAgent().chain);
    EXPECT_EQ(Code(Decode(other, UseCase::eOskaAgent, true)), KAPSAResultCode::eOk);
}

// The vehicle's ZEPH store with revocation lists beside it, as an operator installs them.
class StoreRevocation_test : public SignedContainer_test {
protected:
    // Writes a separate ZEPH directory for each test, because the tests add, replace and remove
    // files in it and the PKI behind pki_ is shared.
    StoreRevocation_test() { pki_.WriteZephDir(zephDir_, pki_.Ecu()); }

    void Install(const std::string& name, const Bytes& der) { InstallCrl(zephDir_, name, der); }
    // Current lists of both issuers of the agent's chain; the backend CA's lists `revoked`.
    void InstallCurrentLists(const std::vector<Path>& revoked = {}) {
        // The two offsets are counted from now: issued an hour ago, next update due in a day.
        Install("root.crl", MakeCrl(pki_.RootCa(), {}, -1h, 24h));
        Install("backend-ca.crl.pem", MakeCrl(pki_.BackendCa(), revoked, -1h, 24h));
    }
    // Opens the store anew at each call, so it sees the files as they are at that moment. With a
    // time given it goes through decodeAt and the validity of certificates and lists is judged at
    // that time; otherwise the system clock counts.
    kapsa::KapsaResult<Bytes> DecodeWithStore(const Bytes& container, kapsa::RevocationPolicy policy,
                                              std::optional<std::int64_t> at = std::nullopt) {
        ZephAccess zeph(dir_, zephDir_);
        auto factory = zeph.Factory();
        // The policy belongs to this factory object, so it has to be set before the decoder is
        // made from the same object. Warnings are gathered in warnings_, which grows until a test
        // clears it.
        factory.setRevocationPolicy(policy, [this](const std::string& text) { warnings_.push_back(text); });
        auto root = zeph.zeph->makeCertId("PRODUCT_PKI_ROOT_CERT").takeObject();
        auto decoder = factory.CreateCertificateChainDecoder(zeph.provider, UseCase::eOskaAgent, root, root, false);
        EXPECT_FALSE(decoder.isError()) << decoder.getError().message;
        kapsa::AuxiliaryData aux;
        return at ? decoder.getObject()->decodeAt(container, *at, aux) : decoder.getObject()->decode(container, aux);
    }

    Path zephDir_ = dir_ / "zeph";
    std::vector<std::string> warnings_;
    // Signed once per test and then decoded repeatedly, so differing outcomes come from the store,
    // the policy or the time. It needs the base fixture's openssl helper, which is ready because
    // base classes are constructed first.
    const Bytes agentContainer_ = SignWithOpenssl(pki_.Agent());
};

TEST_F(StoreRevocation_test, RevokedAgentIsRefusedThroughTheStoreWithoutACrlInTheContainer) {
    InstallCurrentLists({pki_.Agent().chain});
    for (auto policy : {kapsa::RevocationPolicy::eSoft, kapsa::RevocationPolicy::eStrict}) {
        EXPECT_EQ(Code(DecodeWithStore(agentContainer_, policy)), KAPSAResultCode::eSignerRevoked);
    }
    // A revoked intermediate takes every certificate it issued with it.
    Install("root.crl", MakeCrl(pki_.RootCa(), {pki_.BackendCa().chain}, -1h, 24h));
    // Replaces the list that named the agent. Now the agent itself is on no list, and the refusal
    // must come from its issuer's entry in the root's list.
    Install("backend-ca.crl.pem", MakeCrl(pki_.BackendCa(), {}, -1h, 24h));
    EXPECT_EQ(Code(DecodeWithStore(agentContainer_, kapsa::RevocationPolicy::eSoft)), KAPSAResultCode::eSignerRevoked);
    // Both issuers have a current list throughout, so there was no gap to warn about.
    EXPECT_TRUE(warnings_.empty());
}

// `der` signed again by `signer`, with an authority key identifier naming another key.
Bytes WithForeignAuthorityKeyId(const Bytes& der, const Credentials& signer) {
    const unsigned char* cursor = der.data();
    const crypto::CrlPtr crl(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(der.size())));
    const crypto::BioPtr keyFile(BIO_new_file(signer.key.c_str(), "r"));
    const crypto::EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    const crypto::OpenSslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free> authority(AUTHORITY_KEYID_new());
    // The key id belongs to the authority object and is released with it.
    authority->keyid = ASN1_OCTET_STRING_new();
    const unsigned char otherKey[20] = {0xde, 0xad, 0xbe, 0xef};
    ASN1_OCTET_STRING_set(authority->keyid, otherKey, sizeof(otherKey));
    // X509V3_ADD_DEFAULT adds the extension only if the list has none of that kind yet, so the
    // list passed in must come without an authority key identifier.
    X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, authority.get(), 0, X509V3_ADD_DEFAULT);
    // The extension is part of what a list's signature covers, so the list is signed again. Its
    // signature then verifies under the CA's key, and the foreign key id is the one thing left to
    // object to.
    X509_CRL_sign(crl.get(), key.get(), EVP_sha256());
    return DerOf(crl.get(), i2d_X509_CRL);
}

// Only a missing list is what the soft policy lets pass (with one warning per container, not
// one per certificate); a list that is present but cannot be used refuses under every policy,
// with the file and the reason in the error.
TEST_F(StoreRevocation_test, PresentListsMustBeUsableUnderEveryPolicy) {
    using kapsa::RevocationPolicy;
    const std::int64_t now = std::time(nullptr);
    const Bytes rootList = MakeCrl(pki_.RootCa(), {}, -1h, 24h);
    const Bytes backendList = MakeCrl(pki_.BackendCa(), {}, -1h, 24h);
    Bytes badSignature = backendList;
    badSignature.back() ^= 0x01;  // the last byte of the ECDSA signature
    const std::string backendPem = CrlPem(backendList);
    struct Case {
        std::string name;
        // Maps file name to content. The loop adds the root's list to every case, so the backend
        // CA's list is what varies, apart from the case with an additional junk file.
        std::map<std::string, std::string> files;  // beside the root's current list
        KAPSAResultCode soft;                      // accepted ones with exactly one warning
        KAPSAResultCode strict;
        // Where the soft policy accepts with a warning, the same text is looked for in that
        // warning. Left empty, it is not checked.
        std::string message;  // part of the error of both
        std::optional<std::int64_t> at = std::nullopt;
    };
    const auto text = [](const Bytes& der) { return std::string(der.begin(), der.end()); };
    // Two pairs show which rule wins. An outdated list that revokes nobody is unusable, yet an
    // outdated one that names the agent still gives eSignerRevoked. And a valid list does not make
    // up for a junk file beside it, which refuses the container although the needed information is
    // there.
    const std::vector<Case> cases = {
        {"no list of the backend CA",
         {},
         KAPSAResultCode::eOk,
         KAPSAResultCode::eRevocationUnknown,
         "no revocation list of /O=OSKA Test/CN=OSKA Test Backend Issuing CA"},
        {"current list revoking nobody",
         {{"backend-ca.crl", text(backendList)}},
         KAPSAResultCode::eOk,
         KAPSAResultCode::eOk,
         ""},
        {"PEM after the text openssl writes with -text",
         {{"backend-ca.crl.pem",
           "Certificate Revocation List (CRL):\n"
           "        Version 2 (0x1)\n" +
               backendPem}},
         KAPSAResultCode::eOk,
         KAPSAResultCode::eOk,
         ""},
        {"current list revoking the agent",
         {{"backend-ca.crl", text(MakeCrl(pki_.BackendCa(), {pki_.Agent().chain}, -1h, 24h))}},
         KAPSAResultCode::eSignerRevoked,
         KAPSAResultCode::eSignerRevoked,
         "in revocation list file backend-ca.crl"},
        {"3.7 MB list revoking the agent",
         {{"backend-ca.crl.pem", CrlPem(MakeCrl(pki_.BackendCa(), {pki_.Agent().chain}, -1h, 24h, 100000))}},
         KAPSAResultCode::eSignerRevoked,
         KAPSAResultCode::eSignerRevoked,
         "in revocation list file backend-ca.crl.pem"},
        {"empty file",
         {{"backend-ca.crl.pem", ""}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "revocation list file backend-ca.crl.pem is unusable: the file is empty"},
        {"truncated PEM",
         {{"backend-ca.crl.pem", backendPem.substr(0, backendPem.size() / 2)}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "backend-ca.crl.pem is unusable: truncated or damaged PEM"},
        {"truncated DER",
         {{"backend-ca.crl", text(backendList).substr(0, backendList.size() - 10)}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "backend-ca.crl is unusable: neither PEM nor a complete DER list"},
        {"bad signature",
         {{"backend-ca.crl", text(badSignature)}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "its signature does not verify under the issuer's key"},
        {"from the wrong issuer: names the backend CA, made by the root",
         {{"backend-ca.crl", text(MakeCrl({pki_.RootCa().key, pki_.BackendCa().chain}, {}, -1h, 24h))}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "backend-ca.crl (issuer /O=OSKA Test/CN=OSKA Test Backend Issuing CA) is unusable: its signature does not "
         "verify"},
        {"from the wrong issuer: names another CA's key as its authority",
         {{"backend-ca.crl", text(WithForeignAuthorityKeyId(backendList, pki_.BackendCa()))}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "is unusable: made by another CA of that name"},
        {"past its next update",
         {{"backend-ca.crl", text(MakeCrl(pki_.BackendCa(), {}, -48h, -24h))}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "backend-ca.crl (issuer /O=OSKA Test/CN=OSKA Test Backend Issuing CA) is unusable: past its next update"},
        {"past its next update by the given (authentic) time",
         {{"backend-ca.crl", text(backendList)}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "is unusable: past its next update",
         now + 2L * 86400},
        {"an outdated list still revokes",
         {{"backend-ca.crl", text(MakeCrl(pki_.BackendCa(), {pki_.Agent().chain}, -48h, -24h))}},
         KAPSAResultCode::eSignerRevoked,
         KAPSAResultCode::eSignerRevoked,
         "certificate revoked"},
        {"not a list beside the valid ones",
         {{"backend-ca.crl", text(backendList)}, {"junk.crl", "not a list"}},
         KAPSAResultCode::eRevocationListUnusable,
         KAPSAResultCode::eRevocationListUnusable,
         "revocation list file junk.crl is unusable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the lists of the previous case, so each case starts from the root's list alone.
        // The substring matches both .crl and .crl.pem names and leaves the keys and certificates
        // in place.
        for (const auto& entry : std::filesystem::directory_iterator(zephDir_)) {
            if (entry.path().string().find(".crl") != std::string::npos) std::filesystem::remove(entry.path());
        }
        Install("root.crl", rootList);
        for (const auto& [name, content] : c.files) {
            // Written under another name and then renamed, so a reader sees the complete file or
            // none.
            oska_test::WriteFile(zephDir_ / (name + ".tmp"), content);
            std::filesystem::rename(zephDir_ / (name + ".tmp"), zephDir_ / name);
        }
        for (auto policy : {RevocationPolicy::eSoft, RevocationPolicy::eStrict}) {
            warnings_.clear();
            const auto result = DecodeWithStore(agentContainer_, policy, c.at);
            const KAPSAResultCode expected = policy == RevocationPolicy::eSoft ? c.soft : c.strict;
            EXPECT_EQ(Code(result), expected) << (result.isError() ? result.getError().message : "accepted");
            if (result.isError() && !c.message.empty()) {
                EXPECT_NE(result.getError().message.find(c.message), std::string::npos) << result.getError().message;
            }
            // True where the soft policy accepts what the strict one refuses. With no list of the
            // backend CA, soft expects eOk and strict eRevocationUnknown, so the soft run needs
            // one warning; the strict run expects a refusal and no warning. With a current list
            // both are eOk, and neither run may warn.
            const bool gap = expected == KAPSAResultCode::eOk && c.strict != KAPSAResultCode::eOk;
            // An ASSERT, because the check below reads the first warning.
            ASSERT_EQ(warnings_.size(), gap ? 1u : 0u);
            if (gap) {
                EXPECT_NE(warnings_[0].find(c.message), std::string::npos) << warnings_[0];
            }
        }
    }
}

// Only the root of the agent's chain is without a list: under the soft policy its two
// certificates issued by the root make one warning that names both.
TEST_F(StoreRevocation_test, OneWarningPerContainerNamesEveryCertificateWithoutAList) {
    Install("backend-ca.crl", MakeCrl(pki_.BackendCa(), {}, -1h, 24h));
    EXPECT_EQ(Code(DecodeWithStore(agentContainer_, kapsa::RevocationPolicy::eSoft)), KAPSAResultCode::eOk);
    ASSERT_EQ(warnings_.size(), 1u);
    // The whole text is compared, so the order counts as well: the issuing CA comes first, then
    // the root, which is itself looked up in its own list.
    EXPECT_EQ(warnings_[0],
              "accepted without current revocation information: no revocation list of /O=OSKA Test/CN=OSKA Test "
              "Product PKI Root "
              "for /O=OSKA Test/CN=OSKA Test Backend Issuing CA; no revocation list of /O=OSKA Test/CN=OSKA Test "
              "Product PKI Root for "
              "/O=OSKA Test/CN=OSKA Test Product PKI Root");
    // The files are the same, but the strict policy turns the missing list into a refusal.
    EXPECT_EQ(Code(DecodeWithStore(agentContainer_, kapsa::RevocationPolicy::eStrict)),
              KAPSAResultCode::eRevocationUnknown);
}

// Lists are public: one beyond the secret files' 1 MiB is read, one beyond the lists' own
// bound makes its file unusable, which refuses every container under either policy.
TEST_F(StoreRevocation_test, ListFilesOverTheirBoundOrUnreadableRefuseEveryContainer) {
    // With current lists of both issuers the container would pass, so each refusal below comes
    // from the one additional file.
    InstallCurrentLists();
    oska_test::WriteFile(zephDir_ / "large.crl", "");
    // The bound is 67108864 bytes, which is 64 times 1024 times 1024, so the file is one byte over
    // it. Resizing an empty file gives it that length without writing the content.
    std::filesystem::resize_file(zephDir_ / "large.crl", crypto::kMaxRevocationListBytes + 1);  // sparse
    for (auto policy : {kapsa::RevocationPolicy::eSoft, kapsa::RevocationPolicy::eStrict}) {
        const auto result = DecodeWithStore(agentContainer_, policy);
        EXPECT_EQ(Code(result), KAPSAResultCode::eRevocationListUnusable);
        ASSERT_TRUE(result.isError());
        EXPECT_NE(result.getError().message.find(
                      "revocation list file large.crl is unusable: 'ZEPH store: " + (zephDir_ / "large.crl").string() +
                      " is too large: more than 67108864 bytes for a revocation list'"),
                  std::string::npos)
            << result.getError().message;
    }
    // Has to go before the next part, where it would refuse the container on its own and hide the
    // effect of the unreadable file.
    std::filesystem::remove(zephDir_ / "large.crl");
    if (::geteuid() != 0) {  // root reads whatever the mode says
        Install("unreadable.crl", MakeCrl(pki_.BackendCa(), {}, -1h, 24h));
        std::filesystem::permissions(zephDir_ / "unreadable.crl", std::filesystem::perms::none);
        const auto result = DecodeWithStore(agentContainer_, kapsa::RevocationPolicy::eSoft);
        EXPECT_EQ(Code(result), KAPSAResultCode::eRevocationListUnusable);
        EXPECT_NE(result.getError().message.find("unreadable.crl: Permission denied"), std::string::npos)
            << result.getError().message;
    }
}

TEST_F(StoreRevocation_test, CertificatesAndListsAreJudgedAtTheGivenTime) {
    InstallCurrentLists();
    const std::int64_t now = std::time(nullptr);
    using kapsa::RevocationPolicy;
    // The strict policy accepts at the present time, so both lists are in place and current before
    // the time is moved.
    EXPECT_EQ(Code(DecodeWithStore(agentContainer_, RevocationPolicy::eStrict, now)), KAPSAResultCode::eOk);
    // Two days on, the lists are past their next update, whatever the system clock says.
    EXPECT_EQ(Code(DecodeWithStore(agentContainer_, RevocationPolicy::eSoft, now + 2L * 86400)),
              KAPSAResultCode::eRevocationListUnusable);
    // Certificates: the agent's chain, valid at the system clock, was not yet valid a month ago
    // (the test PKI is made at build time) and is no longer valid in 20 years.
    EXPECT_EQ(Code(DecodeWithStore(agentContainer_, RevocationPolicy::eSoft)), KAPSAResultCode::eOk);
    // The first time is 30 days back and the second 7300 days ahead. By the second the lists are
    // outdated too, yet the expected code is eSignerNotValidNow, so the certificates' own validity
    // decides the answer.
    for (const std::int64_t at : {now - 30L * 86400, now + 20L * 365 * 86400}) {
        EXPECT_EQ(Code(DecodeWithStore(agentContainer_, RevocationPolicy::eSoft, at)),
                  KAPSAResultCode::eSignerNotValidNow);
    }
}

// The store as the codec sees it, counting what is read from it.
class CountingZephStore : public crypto::IZEPHStore {
public:
    // Forwards every call to the wrapped store and counts three of the loads. Version queries pass
    // uncounted, because a cache has to ask for versions to notice a change; what the test limits
    // is reading the files again.
    explicit CountingZephStore(std::shared_ptr<crypto::IZEPHStore> inner) : inner_(std::move(inner)) {}
    crypto::ErrorOrObjectResult<std::shared_ptr<crypto::IKeyID>> makeKeyId(const std::string& name) override {
        return inner_->makeKeyId(name);
    }
    crypto::ErrorOrObjectResult<std::shared_ptr<crypto::ICertID>> makeCertId(const std::string& name) override {
        return inner_->makeCertId(name);
    }
    crypto::ErrorOrObjectResult<Bytes> loadCertificateForKeyPair(const crypto::IKeyID& keyId) override {
        return inner_->loadCertificateForKeyPair(keyId);
    }
    crypto::ErrorOrObjectResult<Bytes> loadCertificate(const crypto::ICertID& certId) override {
        // Counts every certificate loaded by id; in these tests the root is the one asked for that
        // way. The certificate of the key pair has its own call, which is not counted.
        ++rootLoads;
        return inner_->loadCertificate(certId);
    }
    crypto::ErrorOrObjectResult<crypto::CryptoBuffer> loadPrivateKey(const crypto::IKeyID& keyId) override {
        // Stands for the whole key pair, since the private key and its certificates are replaced
        // together in the test.
        ++keyLoads;
        return inner_->loadPrivateKey(keyId);
    }
    crypto::ErrorOrObjectResult<std::vector<std::string>> revocationListNames() override {
        return inner_->revocationListNames();
    }
    crypto::ErrorOrObjectResult<Bytes> loadRevocationList(const std::string& name) override {
        ++listLoads;
        return inner_->loadRevocationList(name);
    }
    std::optional<crypto::ContentVersion> keyPairVersion(const crypto::IKeyID& keyId) override {
        return inner_->keyPairVersion(keyId);
    }
    std::optional<crypto::ContentVersion> certificateVersion(const crypto::ICertID& certId) override {
        return inner_->certificateVersion(certId);
    }
    std::optional<crypto::ContentVersion> revocationListsVersion() override { return inner_->revocationListsVersion(); }
    std::optional<crypto::ContentVersion> revocationListVersion(const std::string& name) override {
        return inner_->revocationListVersion(name);
    }

    int keyLoads = 0;
    int rootLoads = 0;
    int listLoads = 0;

private:
    std::shared_ptr<crypto::IZEPHStore> inner_;
};

// Factories sharing one cache, as the codec makes one per container: what they parsed is kept
// until an operator replaces a file (written beside it, then renamed).
class ZephMaterialCache_test : public StoreRevocation_test {
protected:
    struct Use {
        Bytes signedBy;  // the container the vehicle signed
        KAPSAResultCode decoded;
    };
    // Signs one container and decodes the agent's with a factory that lives for this call.
    // Whatever outlasts the call is in cache_, so a use without reads shows that the cache was
    // used.
    Use UseOnce() {
        kapsa::SignedContainerFactory factory(zeph_.provider, counting_, nullptr, cache_);
        // The soft policy lets the container pass while lists are missing, as at the start of the
        // test, and the empty callback drops the resulting warnings.
        factory.setRevocationPolicy(kapsa::RevocationPolicy::eSoft, [](const std::string&) {});
        auto encoder = factory.CreateCertificateChainEncoder(kapsa::kSignatureEcdsaP256Sha256,
                                                             counting_->makeKeyId("ECU_BASE_CERT").takeObject(), false);
        EXPECT_FALSE(encoder.isError()) << encoder.getError().message;
        auto container = encoder.getObject()->encode(payload_, kapsa::AuxiliaryData{});
        auto root = counting_->makeCertId("PRODUCT_PKI_ROOT_CERT").takeObject();
        auto decoder = factory.CreateCertificateChainDecoder(zeph_.provider, UseCase::eOskaAgent, root, root, false);
        kapsa::AuxiliaryData aux;
        // A refusal may come when the decoder is made or when it decodes; either way its code ends
        // up in the result.
        return {container.isError() ? Bytes{} : container.takeObject(),
                decoder.isError() ? decoder.getError().code : Code(decoder.getObject()->decode(agentContainer_, aux))};
    }
    // The rename swaps the file in one step, so the old or the new content is read and no partial
    // mix. The temporary name is free again afterwards, which copy_file needs because it refuses
    // an existing target.
    void Replace(const std::string& name, const Path& from) {
        std::filesystem::copy_file(from, zephDir_ / (name + ".tmp"));
        std::filesystem::rename(zephDir_ / (name + ".tmp"), zephDir_ / name);
    }
    // Looks for the certificate's exact DER bytes in the container, which tells which key pair the
    // vehicle signed with without parsing the container.
    static bool Carries(const Bytes& container, const Path& certificate) {
        const Bytes der = CertificateDer(certificate);
        return std::search(container.begin(), container.end(), der.begin(), der.end()) != container.end();
    }

    // A second access to the directory the lists are installed in; vehicle_ of the base fixture
    // reads the shared one instead. The counting store wraps this one, so the declaration order
    // matters.
    ZephAccess zeph_{dir_, zephDir_};
    std::shared_ptr<CountingZephStore> counting_ = std::make_shared<CountingZephStore>(zeph_.zeph);
    std::shared_ptr<kapsa::ZephMaterialCache> cache_ = std::make_shared<kapsa::ZephMaterialCache>();
};

TEST_F(ZephMaterialCache_test, FilesAreParsedOnceAndAgainWhenReplaced) {
    struct Case {
        std::string name;
        std::function<void()> change;
        std::array<int, 3> reads;  // key, root, list files (only the changed one)
        Path signer;               // whose certificate the vehicle's container carries
        KAPSAResultCode decoded;   // of the agent's container
    };
    // The cases run in order on one store and one cache, so each starts from the files the
    // previous one left. Moving or removing one changes the reads and results of those after it.
    // The root replacement comes last because from then on the agent's container is refused.
    const std::vector<Case> cases = {
        {"first use", [] {}, {1, 1, 0}, pki_.Ecu().chain, KAPSAResultCode::eOk},
        {"nothing changed", [] {}, {0, 0, 0}, pki_.Ecu().chain, KAPSAResultCode::eOk},
        {"list revoking the agent dropped in",
         [&] { Install("backend-ca.crl", MakeCrl(pki_.BackendCa(), {pki_.Agent().chain}, -1h, 24h)); },
         {0, 0, 1},
         pki_.Ecu().chain,
         KAPSAResultCode::eSignerRevoked},
        {"list replaced by one revoking nobody",
         [&] { Install("backend-ca.crl", MakeCrl(pki_.BackendCa(), {}, -1h, 24h)); },
         {0, 0, 1},
         pki_.Ecu().chain,
         KAPSAResultCode::eOk},
        {"list rewritten in place to revoke the agent",
         [&] { WriteBytes(zephDir_ / "backend-ca.crl", MakeCrl(pki_.BackendCa(), {pki_.Agent().chain}, -1h, 24h)); },
         {0, 0, 1},
         pki_.Ecu().chain,
         KAPSAResultCode::eSignerRevoked},
        {"list removed",
         [&] { std::filesystem::remove(zephDir_ / "backend-ca.crl"); },
         {0, 0, 0},
         pki_.Ecu().chain,
         KAPSAResultCode::eOk},
        {"key pair provisioned anew",
         [&] {
             // Key and chain are two separate renames. No use happens between them, so a new key
             // is not met together with the old certificate.
             Replace("ECU_BASE_CERT.key.pem", pki_.PlainAgent().key);
             Replace("ECU_BASE_CERT.chain.pem", pki_.PlainAgent().chain);
         },
         {1, 0, 0},
         pki_.PlainAgent().chain,
         KAPSAResultCode::eOk},
        {"root replaced",
         [&] { Replace("PRODUCT_PKI_ROOT_CERT.cert.pem", pki_.ForeignRootCert()); },
         {0, 1, 0},
         pki_.PlainAgent().chain,
         KAPSAResultCode::eSignerNotTrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Taken after the change and before the first use, so the differences below count just
        // what the uses read.
        const std::array<int, 3> before = {counting_->keyLoads, counting_->rootLoads, counting_->listLoads};
        for (int use = 0; use < 2; ++use) {  // the second use reads nothing
            const Use result = UseOnce();
            EXPECT_TRUE(Carries(result.signedBy, c.signer));
            EXPECT_EQ(result.decoded, c.decoded);
            // Both rounds are measured from the same starting point. For a replaced list the first
            // use gives 0, 0, 1 and the second must still give 0, 0, 1; reading the file again
            // would make it 2.
            const std::array<int, 3> reads = {counting_->keyLoads - before[0], counting_->rootLoads - before[1],
                                              counting_->listLoads - before[2]};
            EXPECT_EQ(reads, c.reads);
        }
    }
}

// Each refusal has its own code, and the other arguments of each call are ones the factory accepts
// elsewhere, so the code points to the one argument that is wrong.
TEST_F(SignedContainer_test, FactoryRefusesWhatItCannotDo) {
    const auto key = vehicle_.zeph->makeKeyId("ECU_BASE_CERT").takeObject();
    EXPECT_EQ(vehicle_.Factory().CreateCertificateChainEncoder(2, key, false).getError().code,
              KAPSAResultCode::eUnsupportedAlgorithm);
    // Algorithm and key are the ones the missing-key check below also passes or that exist in the
    // store, so the last argument being true is what is refused.
    EXPECT_EQ(vehicle_.Factory().CreateCertificateChainEncoder(1, key, true).getError().code,
              KAPSAResultCode::eInvalidArgument);
    // Making an id succeeds even when the store has no such key; the failure appears when the
    // factory loads it. The root's id below behaves the same way.
    const auto missing = vehicle_.zeph->makeKeyId("NO_SUCH_KEY").takeObject();
    EXPECT_EQ(vehicle_.Factory().CreateCertificateChainEncoder(1, missing, false).getError().code,
              KAPSAResultCode::eKeyNotAvailable);
    const auto root = vehicle_.zeph->makeCertId("NO_SUCH_ROOT").takeObject();
    EXPECT_EQ(vehicle_.Factory().CreateCertificateChainDecoder(vehicle_.provider, root, nullptr, false).getError().code,
              KAPSAResultCode::eCertificateNotAvailable);
    const auto realRoot = vehicle_.zeph->makeCertId("PRODUCT_PKI_ROOT_CERT").takeObject();
    // Uses the real root, so the refusal concerns the use case, which is cast from a number the
    // decoder does not support.
    EXPECT_EQ(vehicle_.Factory()
                  .CreateCertificateChainDecoder(vehicle_.provider, static_cast<UseCase>(7), realRoot, nullptr, false)
                  .getError()
                  .code,
              KAPSAResultCode::eUnsupportedUseCase);
}

}  // namespace
}  // namespace oska_messages_test

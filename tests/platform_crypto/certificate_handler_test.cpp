/*
 * Checks how a certificate handler splits chains and reads issuer and subject common names, on
 * input that OpenSSL generates and on DER assembled by hand. The fixture builds signed
 * certificates with one shared key and turns them into DER or PEM bytes, which go to the handler
 * under test. Tlv and Concat build the structures OpenSSL would not produce, such as a certificate
 * that stops after its issuer. The malformed inputs run through all three handler calls, since
 * splitting and name reading look at different depths of the same bytes.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoApi.h"
#include "dornek/sec/crypto/OpenSslHandles.h"

namespace dornek::sec::crypto {
namespace {

using Bytes = std::vector<unsigned char>;

// One DER element with a one-byte tag.
Bytes Tlv(unsigned char tag, const Bytes& contents) {
    Bytes out;
    // Four bytes cover the longest header written here: the tag and up to three length bytes.
    out.reserve(contents.size() + 4);
    out.push_back(tag);
    // Lengths below 0x80 fit in one byte. Longer ones get 0x82, meaning two length bytes follow,
    // high byte first: 300 bytes of contents give 82 01 2c. Two bytes reach up to 65535.
    if (contents.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(contents.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(contents.size() >> 8));
        out.push_back(static_cast<unsigned char>(contents.size() & 0xff));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Joins the parts without adding a header, so the result can serve as the contents of an enclosing
// Tlv.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes AsBytes(const std::string& text) { return {text.begin(), text.end()}; }

// True for a success, and for an error only if it carries a message.
template <typename T>
bool Explained(const ErrorOrObjectResult<T>& result) {
    return !result.isError() || !result.getError().message.empty();
}

// Universal ASN.1 tags as they appear in the encoding. SEQUENCE and SET include the constructed
// bit 0x20, hence 0x30 and 0x31 for tag numbers 16 and 17.
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kObject = 0x06;
constexpr unsigned char kUtf8String = 0x0c;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;

using dornek::sec::crypto::X509NamePtr;

// One attribute of a name: its type, the ASN.1 string kind and the string's bytes as they
// are encoded, and whether it starts a new relative name or joins the one before.
struct Attribute {
    const char* type;
    // Passed on to OpenSSL as the input type: a V_ASN1_ value stores the bytes as they are under
    // that string type, an MBSTRING_ value lets OpenSSL choose the type.
    int kind;
    std::string bytes;
    bool joinsPrevious = false;
};

class CertificateHandlerTest : public ::testing::Test {
protected:
    // Generated on the first call and kept for the rest of the process, so each certificate
    // carries and is signed by the same key. The static handle owns it; callers must not free the
    // pointer.
    static EVP_PKEY* Key() {
        static const EvpPkeyPtr key(EVP_EC_gen("P-256"));
        return key.get();
    }

    static X509NamePtr Name(const std::vector<Attribute>& attributes) {
        X509NamePtr name(X509_NAME_new());
        for (const Attribute& a : attributes) {
            // Position -1 appends the entry at the end. The last argument decides the grouping: 0
            // opens a new relative name, -1 puts the entry into the one before it. A check that
            // can return from the function is not possible here, because the function returns a
            // value.
            EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), a.type, a.kind,
                                                 reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                                 static_cast<int>(a.bytes.size()), -1, a.joinsPrevious ? -1 : 0),
                      1);
        }
        return name;
    }

    static X509NamePtr Name(const char* type, const std::string& value) { return Name({{type, MBSTRING_UTF8, value}}); }

    // Issuer and subject are copied into the certificate, so the caller keeps its names and may
    // pass temporaries.
    static X509Ptr Certificate(const X509_NAME* issuer, const X509_NAME* subject, long version = X509_VERSION_3) {
        X509Ptr cert(X509_new());
        X509_set_version(cert.get(), version);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        // Valid from now for 86400 seconds, one day.
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        X509_set_issuer_name(cert.get(), issuer);
        X509_set_subject_name(cert.get(), subject);
        X509_set_pubkey(cert.get(), Key());
        // Signing comes last because the signature covers all the fields set above. The call
        // returns the signature's size, or 0 on failure.
        EXPECT_GT(X509_sign(cert.get(), Key(), EVP_sha256()), 0);
        return cert;
    }

    static X509Ptr Certificate(const std::string& issuerCn, const std::string& subjectCn,
                               long version = X509_VERSION_3) {
        return Certificate(Name("CN", issuerCn).get(), Name("CN", subjectCn).get(), version);
    }

    static Bytes Der(X509* cert) {
        unsigned char* der = nullptr;
        // With a null pointer passed in, OpenSSL allocates the buffer itself, so it has to be
        // released with OPENSSL_free once the bytes are copied.
        const int length = i2d_X509(cert, &der);
        Bytes out(der, der + length);
        OPENSSL_free(der);
        return out;
    }

    static Bytes Pem(X509* cert) {
        const BioPtr bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), cert);
        return BioBytes(bio.get());
    }

    static Bytes BioBytes(BIO* bio) {
        char* data = nullptr;
        // The pointer refers to memory the BIO still owns, so the bytes are copied out before the
        // BIO is freed.
        const long length = BIO_get_mem_data(bio, &data);
        return Bytes(data, data + length);
    }

    std::shared_ptr<ICertificateHandler> sut_ = initCryptoLib().takeObject()->createCertificateHandler().takeObject();
};

TEST_F(CertificateHandlerTest, SplitsAPemChainIntoItsDerCertificatesSkippingOtherBlocks) {
    const X509Ptr root = Certificate("Test Root", "Test Root");
    const X509Ptr leaf = Certificate("VIN1:0A1B", "ECU VIN1");
    const BioPtr keyPem(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(keyPem.get(), Key(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    // The private key sits between the two certificates, so a splitter that stopped at the first
    // foreign block would lose the root.
    const Bytes bundle = Concat({Pem(leaf.get()), BioBytes(keyPem.get()), Pem(root.get())});

    auto certificates = sut_->splitCertificatesChain(bundle);

    ASSERT_FALSE(certificates.isError()) << certificates.getError().message;
    // Order matters: the certificates must come out as they stood in the bundle, leaf first.
    const std::vector<Bytes> expected = {Der(leaf.get()), Der(root.get())};
    ASSERT_EQ(certificates.getObject(), expected);
    for (const Bytes& der : certificates.getObject()) {
        // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own.
        const unsigned char* cursor = der.data();
        EXPECT_NE(X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size()))), nullptr);
    }
    // A DER certificate is its own chain of one.
    auto single = sut_->splitCertificatesChain(expected[1]);
    ASSERT_FALSE(single.isError()) << single.getError().message;
    EXPECT_EQ(single.getObject(), std::vector<Bytes>{expected[1]});
}

TEST_F(CertificateHandlerTest, ReadsIssuerAndSubjectCommonNamesOfDerAndPemWithAndWithoutVersion) {
    // A version 1 certificate leaves the version field out of its DER, because that is the
    // default. The serial number then comes first, and a reader that skips a fixed number of
    // fields would miss the issuer. The constants count from 0, hence the + 1 in the trace.
    for (const long version : {X509_VERSION_1, X509_VERSION_3}) {
        const X509Ptr cert = Certificate("WVW1234567:1A:2B", "ECU WVW1234567", version);
        for (const Bytes& input : {Der(cert.get()), Pem(cert.get())}) {
            SCOPED_TRACE("version " + std::to_string(version + 1) + (input[0] == '-' ? " PEM" : " DER"));
            auto issuer = sut_->getCertificateIssuerCommonName(input);
            auto subject = sut_->getCertificateSubjectCommonName(input);
            ASSERT_FALSE(issuer.isError()) << issuer.getError().message;
            ASSERT_FALSE(subject.isError()) << subject.getError().message;
            EXPECT_EQ(issuer.getObject(), "WVW1234567:1A:2B");
            EXPECT_EQ(subject.getObject(), "ECU WVW1234567");
        }
    }
}

TEST_F(CertificateHandlerTest, CommonNameIsTheFirstOneInTheNameInAnyStringKind) {
    // The BMP case holds two bytes per character: 00 56, 00 3a, 00 e9 must be read as "V:"
    // followed by U+00E9, which is c3 a9 in UTF-8. Its length of 6 is given because the literal
    // contains zero bytes that would otherwise end it.
    const struct {
        const char* what;
        std::vector<Attribute> name;
        CryptoResultCode code;
        const char* commonName;
    } cases[] = {
        {"printable string after another relative name",
         {{"O", V_ASN1_UTF8STRING, "OSKA"}, {"CN", V_ASN1_PRINTABLESTRING, "VIN1:0A"}},
         CryptoResultCode::kSuccess,
         "VIN1:0A"},
        {"beside another attribute in one relative name",
         {{"O", V_ASN1_UTF8STRING, "OSKA"}, {"CN", V_ASN1_UTF8STRING, "VIN1:0A", true}},
         CryptoResultCode::kSuccess,
         "VIN1:0A"},
        {"first of two",
         {{"CN", V_ASN1_UTF8STRING, "VIN1:0A"}, {"CN", V_ASN1_UTF8STRING, "other"}},
         CryptoResultCode::kSuccess,
         "VIN1:0A"},
        {"BMP string",
         {{"CN", V_ASN1_BMPSTRING, std::string("\0V\0:\0\xe9", 6)}},
         CryptoResultCode::kSuccess,
         "V:\xc3\xa9"},
        {"none", {{"O", V_ASN1_UTF8STRING, "OSKA"}}, CryptoResultCode::kNotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const X509NamePtr name = Name(c.name);
        // The name serves as both issuer and subject, so one expectation holds for both readers.
        const Bytes der = Der(Certificate(name.get(), name.get()).get());
        for (const auto& read :
             {sut_->getCertificateIssuerCommonName(der), sut_->getCertificateSubjectCommonName(der)}) {
            EXPECT_EQ(read.getCode(), c.code);
            EXPECT_EQ(read.isError() ? "" : read.getObject(), c.commonName);
        }
    }
}

TEST_F(CertificateHandlerTest, MalformedCertificatesAreRefusedWithAClearError) {
    const X509Ptr cert = Certificate("VIN1:0A1B", "ECU VIN1");
    const Bytes der = Der(cert.get());
    const Bytes pem = Pem(cert.get());
    auto truncated = [&der](std::size_t size) { return Bytes(der.begin(), der.begin() + static_cast<long>(size)); };
    auto wrongOuterTag = der;
    wrongOuterTag[0] = 0x31;  // SET
    auto indefinite = der;    // an outer length of the BER-only indefinite form
    // If the high bit of the first length byte is set, its low seven bits tell how many more
    // follow: 0x82 gives 1 + 2 = 3 bytes to replace. Otherwise the length is that single byte.
    const long lengthBytes = (der[1] & 0x80) != 0 ? 1 + (der[1] & 0x7f) : 1;
    indefinite.erase(indefinite.begin() + 1, indefinite.begin() + 1 + lengthBytes);
    indefinite.insert(indefinite.begin() + 1, 0x80);
    // Two zero bytes are the end marker that the indefinite form requires, so the input is
    // well-formed BER and is refused only for not being DER.
    indefinite.insert(indefinite.end(), {0x00, 0x00});

    // Certificates built field by field around a real name.
    unsigned char* nameDer = nullptr;
    const int nameLength = i2d_X509_NAME(Name("CN", "VIN1:0A1B").get(), &nameDer);
    const Bytes name(nameDer, nameDer + nameLength);
    OPENSSL_free(nameDer);
    // Wraps the fields in a complete outer shape: the signed part, an empty algorithm and a bit
    // string whose only byte counts zero unused bits. Splitting accepts that shape, so the faults
    // inside show up in the name readers alone.
    auto certificateOf = [](const Bytes& toBeSigned) {
        return Tlv(kSequence, Concat({Tlv(kSequence, toBeSigned), Tlv(kSequence, {}), Tlv(kBitString, {0x00})}));
    };
    const Bytes serial = Tlv(kInteger, {0x07});
    const Bytes algorithm = Tlv(kSequence, {});
    const Bytes issuerOnly = certificateOf(Concat({serial, algorithm, name}));
    const Bytes noSerial = certificateOf(Concat({algorithm, name, Tlv(kSequence, {}), name}));
    // The integer claims 0x7f = 127 bytes, far more than what is left of the enclosing sequence.
    const Bytes serialTooLong = certificateOf(Concat({{kInteger, 0x7f, 0x07}, algorithm, name}));
    // A sequence holding an integer where a name would hold sets.
    const Bytes notAName = certificateOf(Concat({serial, algorithm, Tlv(kSequence, serial)}));
    const Bytes commonNameType = Tlv(kObject, {0x55, 0x04, 0x03});
    const Bytes attributeWithoutValue =
        certificateOf(Concat({serial, algorithm, Tlv(kSequence, Tlv(kSet, Tlv(kSequence, commonNameType)))}));
    // 0xff never occurs in UTF-8. The structure around it is correct, so the reader finds the
    // value and fails on converting it, which has a result code of its own in the table.
    const Bytes badUtf8 = certificateOf(
        Concat({serial, algorithm,
                Tlv(kSequence, Tlv(kSet, Tlv(kSequence, Concat({commonNameType, Tlv(kUtf8String, {0xff, 0xfe})}))))}));
    const Bytes noSignature = Tlv(kSequence, Concat({Tlv(kSequence, Concat({serial, algorithm, name})), algorithm}));

    // These fail at different stages: at the base64 text, at the certificate inside a readable
    // block, and at the search for a certificate block.
    const std::string garbageBase64 = "-----BEGIN CERTIFICATE-----\n!!notbase64@@\n-----END CERTIFICATE-----\n";
    const std::string garbageDerInPem = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
    const std::string keyOnly = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n";

    constexpr auto kInvalid = CryptoResultCode::kInvalidArgument;
    constexpr auto kSuccess = CryptoResultCode::kSuccess;
    // Splitting needs only an intact outer structure, while each reader walks the fields as far as
    // its name. A certificate that ends after the issuer therefore splits and yields its issuer
    // but no subject. In the PEM chain with a garbage block the readers succeed from the first
    // certificate, but splitting needs every block and fails.
    const struct {
        const char* what;
        Bytes input;
        CryptoResultCode split;
        CryptoResultCode issuer;
        CryptoResultCode subject;
    } cases[] = {
        {"empty", {}, kInvalid, kInvalid, kInvalid},
        {"one byte", truncated(1), kInvalid, kInvalid, kInvalid},
        {"outer header only", truncated(4), kInvalid, kInvalid, kInvalid},
        {"cut after 40 bytes", truncated(40), kInvalid, kInvalid, kInvalid},
        {"cut in the signature", truncated(der.size() - 1), kInvalid, kInvalid, kInvalid},
        {"trailing byte", Concat({der, {0x00}}), kInvalid, kInvalid, kInvalid},
        {"wrong outer tag", wrongOuterTag, kInvalid, kInvalid, kInvalid},
        {"indefinite outer length", indefinite, kInvalid, kInvalid, kInvalid},
        {"no signature", noSignature, kInvalid, kInvalid, kInvalid},
        {"no serial number", noSerial, kSuccess, kInvalid, kInvalid},
        {"serial longer than the fields", serialTooLong, kSuccess, kInvalid, kInvalid},
        {"issuer not a name", notAName, kSuccess, kInvalid, kInvalid},
        {"nothing after the issuer", issuerOnly, kSuccess, kSuccess, kInvalid},
        {"attribute without a value", attributeWithoutValue, kSuccess, kInvalid, kInvalid},
        {"common name not UTF-8", badUtf8, kSuccess, CryptoResultCode::kCryptoFailure, kInvalid},
        {"PEM block of garbage base64", AsBytes(garbageBase64), kInvalid, kInvalid, kInvalid},
        {"PEM block of garbage DER", AsBytes(garbageDerInPem), kInvalid, kInvalid, kInvalid},
        {"PEM without a certificate block", AsBytes(keyOnly), kInvalid, kInvalid, kInvalid},
        {"PEM chain with a garbage block", Concat({pem, AsBytes(garbageBase64)}), kInvalid, kSuccess, kSuccess},
        {"PEM block cut short", Bytes(pem.begin(), pem.end() - 10), kInvalid, kInvalid, kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto split = sut_->splitCertificatesChain(c.input);
        const auto issuer = sut_->getCertificateIssuerCommonName(c.input);
        const auto subject = sut_->getCertificateSubjectCommonName(c.input);
        EXPECT_EQ(split.getCode(), c.split);
        EXPECT_EQ(issuer.getCode(), c.issuer);
        EXPECT_EQ(subject.getCode(), c.subject);
        EXPECT_TRUE(Explained(split) && Explained(issuer) && Explained(subject));
    }
    // OpenSSL queues errors per thread, and one left behind could be taken for the failure of a
    // later, unrelated call. Peeking once after the loop covers all the cases.
    EXPECT_EQ(ERR_peek_error(), 0u) << "no OpenSSL error is left queued";
}

}  // namespace
}  // namespace dornek::sec::crypto

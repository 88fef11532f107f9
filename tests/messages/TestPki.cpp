/*
 * Builds test certificates, signed payloads and revocation lists on top of an already provisioned
 * PKI. Constructing the shared object reads the provisioned backend CA, issues an expired agent
 * under it and a second agent under an unrelated root, and leaves them as PEM files that later
 * calls refer to by path. Signing lays out a credential directory from such paths and runs the
 * product's own container encoder on it. Revocation lists are made directly with OpenSSL as DER,
 * then installed into such a directory under a chosen name. Failed checks surface as
 * std::runtime_error.
 */
#include "TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "dornek/sec/crypto/OpenSslHandles.h"
#include "dornek/sec/kapsa/SignedContainer.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/TempDir.h"

namespace oska_messages_test {
namespace {

using PkeyPtr = dornek::sec::crypto::EvpPkeyPtr;
using dornek::sec::crypto::Asn1TimePtr;
using dornek::sec::crypto::BioPtr;
using dornek::sec::crypto::CrlPtr;
using dornek::sec::crypto::X509Ptr;

void Require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::runtime_error("test PKI: " + what);
    }
}

PkeyPtr NewP256Key() { return PkeyPtr(EVP_EC_gen("P-256")); }

PkeyPtr ReadKey(const std::filesystem::path& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    Require(file != nullptr, "cannot open " + path.string());
    PkeyPtr key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    // Closed before the check, because Require throws and nothing else owns the FILE pointer.
    std::fclose(file);
    Require(key != nullptr, "cannot read " + path.string());
    return key;
}

// Reads just the first certificate in the file, so a chain file yields its leaf. MakeCrl depends
// on this when it takes the issuer from ca.chain.
X509Ptr ReadCert(const std::filesystem::path& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    Require(file != nullptr, "cannot open " + path.string());
    X509Ptr cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    Require(cert != nullptr, "cannot read " + path.string());
    return cert;
}

// The context supplies what computed values need: "hash" digests the public key of cert, and
// "keyid" copies the issuer's subject key identifier. The public key must therefore be set on cert
// before this is called. X509_add_ext stores a copy, so the local extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Require(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "cannot add extension");
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, issued by `issuer` (self-signed when null) with `issuerKey`.
X509Ptr Issue(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long notBeforeSeconds,
              long notAfterSeconds, bool ca, const char* extendedKeyUsage) {
    X509Ptr cert(X509_new());
    Require(cert != nullptr, "X509_new");
    // The field is zero-based: 2 means X.509 v3, the version that permits extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the serial within 16 octets in DER; a first byte of 0xFF becomes
    // 0x7F, where otherwise a leading zero octet would be added to keep the integer positive.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Both limits are offsets in seconds from now, so negative values lie in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterSeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("OSKA Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // A self-signed certificate acts as its own signer, which is why the subject name has to be
    // complete before it is copied as the issuer name.
    X509* signerCert = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signerCert));
    AddExtension(cert.get(), signerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert.get(), signerCert, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(cert.get(), signerCert, NID_subject_key_identifier, "hash");
    // "always" makes the extension fail if the issuer has no subject key identifier, so an issuing
    // CA must carry one. Self-signed roots leave this extension out.
    if (issuer != nullptr) {
        AddExtension(cert.get(), signerCert, NID_authority_key_identifier, "keyid:always");
    }
    if (extendedKeyUsage != nullptr) {
        AddExtension(cert.get(), signerCert, NID_ext_key_usage, extendedKeyUsage);
    }
    // Signing comes last because the signature covers the names, dates and extensions set above.
    // The call returns the signature length, hence the test for more than zero.
    Require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// Writes the key first, unencrypted, then the certificates in the given order. A null key gives a
// certificate-only file and an empty chain a key-only one. After the first failed write the rest
// are skipped, and the file is closed before the error is thrown.
void WritePem(const std::filesystem::path& path, EVP_PKEY* key, const std::vector<X509*>& chain) {
    FILE* file = std::fopen(path.c_str(), "w");
    Require(file != nullptr, "cannot write " + path.string());
    bool ok = true;
    if (key != nullptr) {
        ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }
    for (X509* cert : chain) {
        ok = ok && PEM_write_X509(file, cert) == 1;
    }
    std::fclose(file);
    Require(ok, "cannot write " + path.string());
}

// Both agent certificates get this same critical usage, so the expired one stands out by its dates
// and the foreign one by its issuer.
constexpr const char* kAgentUsage = "critical,2.25.270141575414823112067693452850287121830";

}  // namespace

// Built on the first call and then reused by the whole process. Initialisation is thread-safe, and
// if the constructor throws, the next call tries again.
const TestPki& TestPki::Shared() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() : out_(oska_test::ProvisionedPki::Default()) {
    const auto extra = dir_.Path() / "extra";
    std::filesystem::create_directories(extra);
    const PkeyPtr caKey = ReadKey(out_ / "ca" / "backend-ca.key.pem");
    const X509Ptr caCert = ReadCert(out_ / "ca" / "backend-ca.cert.pem");

    // Valid from ten days ago until one day ago (-864000 to -86400 seconds), so the dates are in
    // order but the period is over. The issuer is the provisioned CA, whose certificate follows
    // the leaf in the chain file.
    const PkeyPtr expiredKey = NewP256Key();
    const X509Ptr expired = Issue(expiredKey.get(), "OSKA Test Expired Agent", caCert.get(), caKey.get(), -10L * 86400,
                                  -86400, false, kAgentUsage);
    expiredAgent_ = {extra / "expired.key.pem", extra / "expired.chain.pem"};
    WritePem(expiredAgent_.key, expiredKey.get(), {});
    WritePem(expiredAgent_.chain, nullptr, {expired.get(), caCert.get()});

    // The null issuer makes this root self-signed with its own key. It and its agent are valid
    // from an hour ago until a day ahead, so their dates are current.
    const PkeyPtr foreignRootKey = NewP256Key();
    const X509Ptr foreignRoot = Issue(foreignRootKey.get(), "OSKA Test Product PKI Root", nullptr, foreignRootKey.get(),
                                      -3600, 86400, true, nullptr);
    const PkeyPtr foreignKey = NewP256Key();
    const X509Ptr foreign = Issue(foreignKey.get(), "OSKA Test Backend Agent", foreignRoot.get(), foreignRootKey.get(),
                                  -3600, 86400, false, kAgentUsage);
    foreignRoot_ = extra / "foreign-root.cert.pem";
    WritePem(foreignRoot_, nullptr, {foreignRoot.get()});
    foreignAgent_ = {extra / "foreign.key.pem", extra / "foreign.chain.pem"};
    WritePem(foreignAgent_.key, foreignKey.get(), {});
    // The root signed this agent directly, so the chain holds the leaf alone; the root has its own
    // file.
    WritePem(foreignAgent_.chain, nullptr, {foreign.get()});
}

// Existing files are overwritten, so the same directory can be given other credentials later. The
// root copied is RootCert() whichever credentials are passed, so the foreign agent ends up beside
// a root that did not issue it. Access is narrowed to the owner: 0700 for the directory, 0600 for
// each file.
void TestPki::WriteZephDir(const std::filesystem::path& dir, const Credentials& credentials) const {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    const auto copy = [](const std::filesystem::path& from, const std::filesystem::path& to) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    copy(credentials.key, dir / "ECU_BASE_CERT.key.pem");
    copy(credentials.chain, dir / "ECU_BASE_CERT.chain.pem");
    copy(RootCert(), dir / "PRODUCT_PKI_ROOT_CERT.cert.pem");
}

std::vector<unsigned char> TestPki::Sign(const Credentials& signer, const std::vector<unsigned char>& payload,
                                         std::int64_t signingTime, const std::filesystem::path& scratch) const {
    namespace crypto = dornek::sec::crypto;
    namespace kapsa = dornek::sec::kapsa;
    // The key's file name separates signers: "expired.key.pem" gives "signer-zeph-expired.key". An
    // existing directory is reused unchanged, so signers sharing one scratch need different key
    // file names.
    const auto zephDir = scratch / ("signer-zeph-" + signer.key.stem().string());
    if (!std::filesystem::exists(zephDir)) WriteZephDir(zephDir, signer);
    crypto::CryptoSettings settings;
    settings.stateDirectory = scratch / "signer-state";
    settings.zephDirectory = zephDir;
    auto provider = crypto::initCryptoLib(settings).takeObject();
    auto zeph = provider->createTrustStoreManager().takeObject()->lookupForZEPHStore().takeObject();
    const kapsa::SignedContainerFactory factory(provider, zeph, nullptr);
    // The key id uses the base name that WriteZephDir gives the key and chain files; the two must
    // stay in step.
    auto encoder = factory.CreateCertificateChainEncoder(kapsa::kSignatureEcdsaP256Sha256,
                                                         zeph->makeKeyId("ECU_BASE_CERT").takeObject(), false);
    Require(!encoder.isError(), "cannot make an encoder for " + signer.key.string());
    kapsa::AuxiliaryData aux;
    // The time comes from the caller rather than the clock, so a test can choose one that
    // disagrees with the certificate's validity.
    aux.timestamp = signingTime;
    auto container = encoder.getObject()->encode(payload, aux);
    Require(!container.isError(), "cannot sign with " + signer.key.string());
    return container.takeObject();
}

// Returns a DER list signed by ca. The two times are offsets from now, so a negative nextUpdate
// yields a list that is already out of date. otherEntries adds filler serials to enlarge it.
std::vector<unsigned char> MakeCrl(const Credentials& ca, const std::vector<std::filesystem::path>& revoked,
                                   std::chrono::seconds thisUpdate, std::chrono::seconds nextUpdate,
                                   std::size_t otherEntries) {
    const PkeyPtr caKey = ReadKey(ca.key);
    const X509Ptr caCert = ReadCert(ca.chain);
    CrlPtr crl(X509_CRL_new());
    Require(crl != nullptr, "X509_CRL_new");
    // Zero-based as well: 1 stands for a v2 list.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(caCert.get()));
    // A null first argument allocates a new time. The set1 calls copy it, so these pointers keep
    // ownership and `last` can also date each entry.
    const Asn1TimePtr last(X509_gmtime_adj(nullptr, thisUpdate.count()));
    const Asn1TimePtr next(X509_gmtime_adj(nullptr, nextUpdate.count()));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const auto& path : revoked) {
        const X509Ptr cert = ReadCert(path);
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert.get()));
        X509_REVOKED_set_revocationDate(entry, last.get());
        // add0 hands the entry to the list, so it must not be freed here. The serial was copied,
        // which lets cert go out of scope.
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    for (std::size_t i = 0; i < otherEntries; ++i) {
        X509_REVOKED* entry = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        // Serials start at 0x4000000000000000 and step by 7919, so entry 2 is the base plus 15838
        // and the fillers differ from one another.
        Require(entry != nullptr && serial != nullptr &&
                    ASN1_INTEGER_set_uint64(serial, 0x4000000000000000ULL + i * 7919) == 1,
                "filler entry");
        X509_REVOKED_set_serialNumber(entry, serial);
        ASN1_INTEGER_free(serial);
        X509_REVOKED_set_revocationDate(entry, last.get());
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    // Sorting by serial reorders the entries, which are part of the signed data, so it has to
    // precede signing.
    X509_CRL_sort(crl.get());
    Require(X509_CRL_sign(crl.get(), caKey.get(), EVP_sha256()) > 0, "X509_CRL_sign");
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, which is copied into the vector and
    // released with OPENSSL_free.
    const int length = i2d_X509_CRL(crl.get(), &der);
    Require(length > 0, "i2d_X509_CRL");
    std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string CrlPem(const std::vector<unsigned char>& der) {
    // d2i advances the pointer it is given, so it works on a separate cursor. Input that does not
    // parse gives null and ends in the Require below.
    const unsigned char* cursor = der.data();
    const CrlPtr crl(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(der.size())));
    const BioPtr bio(BIO_new(BIO_s_mem()));
    Require(crl && bio && PEM_write_bio_X509_CRL(bio.get(), crl.get()) == 1, "PEM_write_bio_X509_CRL");
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminating zero, so the string is built from
    // pointer and length before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The name picks the encoding: "a.pem" is written as PEM, while other names, including a bare
// ".pem", get the DER bytes. Writing to a ".tmp" sibling and renaming it within the same directory
// keeps a concurrent reader from seeing a half-written list under the final name.
void InstallCrl(const std::filesystem::path& zephDir, const std::string& name, const std::vector<unsigned char>& der) {
    const bool pem = name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0;
    oska_test::WriteFile(zephDir / (name + ".tmp"), pem ? CrlPem(der) : std::string(der.begin(), der.end()));
    std::filesystem::rename(zephDir / (name + ".tmp"), zephDir / name);
}

// Returns the exit code, or -1 when none is available after waiting up to 30 seconds.
int RunOpenssl(const std::vector<std::string>& args, const std::filesystem::path& log) {
    oska_test::ChildProcess openssl({OSKA_OPENSSL_EXECUTABLE, args, {}, log});
    const auto code = openssl.WaitExitCode(std::chrono::seconds(30));
    return code ? *code : -1;
}

// The iterator pair selects the vector's range constructor. A file that cannot be opened reads as
// empty, the same result as a zero-length file.
std::vector<unsigned char> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any previous content; an empty vector leaves a zero-length file.
void WriteBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace oska_messages_test

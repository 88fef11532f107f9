// The ECU base certificate bundle of the ZEPH store, as the service reads its identity from it:
// the bundle (PEM or DER) split into certificates, and the issuer and subject common names of
// the input and of each certificate. The certificate handler walks the DER itself; wherever it
// reads a name from a certificate that OpenSSL's full parse accepts too, the name must be the
// one OpenSSL reads.
#include <openssl/pem.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "FuzzTarget.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "dornek/sec/crypto/OpenSslHandles.h"

namespace {

using namespace dornek::sec::crypto;

// The first common name of a name as OpenSSL finds it, or nothing.
std::optional<std::string> OpensslCommonName(const X509_NAME* name) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) {
        return std::nullopt;
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

X509Ptr OpensslParse(std::span<const unsigned char> certificate) {
    const std::string_view text(reinterpret_cast<const char*>(certificate.data()), certificate.size());
    if (text.find("-----BEGIN") != std::string_view::npos) {
        const BioPtr bio(BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())));
        return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
    const unsigned char* cursor = certificate.data();
    X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())));
    return cursor == certificate.data() + certificate.size() ? std::move(parsed) : nullptr;
}

void CheckNames(ICertificateHandler& handler, std::span<const unsigned char> certificate) {
    const auto issuer = handler.getCertificateIssuerCommonName(certificate);
    const auto subject = handler.getCertificateSubjectCommonName(certificate);
    const X509Ptr parsed = OpensslParse(certificate);
    if (!parsed) {
        return;
    }
    if (!issuer.isError() && OpensslCommonName(X509_get_issuer_name(parsed.get())) != issuer.getObject()) {
        std::abort();
    }
    if (!subject.isError() && OpensslCommonName(X509_get_subject_name(parsed.get())) != subject.getObject()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto handler = initCryptoLib().takeObject()->createCertificateHandler().takeObject();
    const std::span<const unsigned char> input(data, size);
    CheckNames(*handler, input);
    const auto certificates = handler->splitCertificatesChain(input);
    if (!certificates.isError()) {
        for (const auto& certificate : certificates.getObject()) {
            CheckNames(*handler, certificate);
        }
    }
    ERR_clear_error();
    return 0;
}

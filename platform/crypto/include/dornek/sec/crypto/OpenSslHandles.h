/*
 * Ties each OpenSSL object to a scope, so that an early return on an error path releases it
 * without cleanup code. Each deleter is a stateless functor that its unique_ptr alias takes as a
 * type, and unique_ptr skips it for a null pointer, so a failed OpenSSL constructor can be wrapped
 * first and tested afterwards. A handle must hold a reference of its own: wrapping a borrowed
 * pointer, as OpenSSL's get0 functions return, would free it twice.
 */
#pragma once

// RAII owners of the OpenSSL objects the platform layers use (the crypto library and the
// signed-container library), each released with the library's own free function, and the
// error text helper. The one place that names these types.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace dornek::sec::crypto {

// Keys are reference counted: this drops one reference, and the key goes with the last.
struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct EvpKdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct EvpKdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct EvpMacFree {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct EvpMacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
// Frees a single BIO; the rest of a chain would need BIO_free_all.
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
// Frees the certificates as well as the stack, so the stack must own a reference to each of them.
struct X509StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct CrlStackFree {
    void operator()(STACK_OF(X509_CRL) * p) const { sk_X509_CRL_pop_free(p, X509_CRL_free); }
};
struct StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
// The context only borrows its store, so the store must outlive it.
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct Asn1TimeFree {
    void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};
struct Asn1ObjectFree {
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
struct Asn1StringFree {
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
};
struct EkuFree {
    void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpKdfPtr = std::unique_ptr<EVP_KDF, EvpKdfFree>;
using EvpKdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, EvpKdfCtxFree>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, EvpMacFree>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Asn1TimeFree>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, Asn1StringFree>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree>;

// The oldest queued OpenSSL error as text (and the queue emptied), for error messages.
inline std::string TakeOpenSslError() {
    const unsigned long code = ERR_get_error();
    // Drops the remaining errors of this thread, so that a later failure does not report a stale
    // one; the oldest had to be taken first.
    ERR_clear_error();
    if (code == 0) {
        return "no OpenSSL error detail";
    }
    char text[256];
    // Cuts the text to the buffer and always terminates it.
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

}  // namespace dornek::sec::crypto

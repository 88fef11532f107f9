#pragma once

// RAII owners of the OpenSSL objects the platform layers use (the crypto library and the
// signed-container library), each released with the library's own free function, and the
// error text helper. The one place that names these types; tools and tests that handle
// OpenSSL objects use them from here.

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

// Releases an OpenSSL object with `Free`, the library's own function for its type.
template <auto Free>
struct OpenSslFree {
    template <typename Object>
    void operator()(Object* object) const {
        Free(object);
    }
};
// Owns an OpenSSL object of type `Object`, released with `Free`.
template <typename Object, auto Free>
using OpenSslPtr = std::unique_ptr<Object, OpenSslFree<Free>>;

// Stacks are released with their elements.
inline void FreeX509Stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
inline void FreeCrlStack(STACK_OF(X509_CRL) * stack) { sk_X509_CRL_pop_free(stack, X509_CRL_free); }

using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpCipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpKdfPtr = OpenSslPtr<EVP_KDF, EVP_KDF_free>;
using EvpKdfCtxPtr = OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using EvpMacPtr = OpenSslPtr<EVP_MAC, EVP_MAC_free>;
using EvpMacCtxPtr = OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using CrlPtr = OpenSslPtr<X509_CRL, X509_CRL_free>;
using X509StackPtr = OpenSslPtr<STACK_OF(X509), FreeX509Stack>;
using CrlStackPtr = OpenSslPtr<STACK_OF(X509_CRL), FreeCrlStack>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using Asn1TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;
using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1StringPtr = OpenSslPtr<ASN1_STRING, ASN1_STRING_free>;
using EkuPtr = OpenSslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;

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

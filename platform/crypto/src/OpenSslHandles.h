/*
 * Ties OpenSSL objects to unique_ptr types whose deleters call the matching free function, so
 * early returns on errors release them, and turns the OpenSSL error queue into message text.
 */
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

namespace dornek::sec::crypto {

// RAII owners of the OpenSSL objects this library uses.
struct EvpPkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
// The deleters hold no state and unique_ptr skips them for null, so the result of a failed OpenSSL
// constructor can be wrapped first and tested afterwards.
struct EvpPkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct EvpCipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct EvpKdfFree { void operator()(EVP_KDF* p) const { EVP_KDF_free(p); } };
struct EvpKdfCtxFree { void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); } };
struct EvpMacFree { void operator()(EVP_MAC* p) const { EVP_MAC_free(p); } };
struct EvpMacCtxFree { void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); } };
// BIO_free releases a single BIO, not a chain linked to it.
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
// Drops one reference; the certificate lives on while another owner holds one.
struct X509Free { void operator()(X509* p) const { X509_free(p); } };

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpKdfPtr = std::unique_ptr<EVP_KDF, EvpKdfFree>;
using EvpKdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, EvpKdfCtxFree>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, EvpMacFree>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The oldest queued OpenSSL error as text (and the queue emptied), for error messages.
inline std::string TakeOpenSslError()
{
    const unsigned long code = ERR_get_error();
    // The rest of the queue is dropped so that a later failure does not report an error left over
    // from this one.
    ERR_clear_error();
    if (code == 0) {
        return "no OpenSSL error detail";
    }
    char text[256];
    // Cuts the text to the buffer and ends it with a zero byte, so the conversion to std::string
    // is bounded.
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

}  // namespace dornek::sec::crypto

/*
 * Wraps raw OpenSSL handles in move-only unique_ptr types, so that every exit from a scope
 * releases what it acquired. Each alias pairs a handle with a stateless deleter, which unique_ptr
 * does not call for a null handle. Only a handle the caller owns may go into one; a pointer that
 * OpenSSL merely lends would be freed twice.
 */
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace dornek::sec::kapsa::detail {

// One owner type per OpenSSL handle, released with the library's own free function.
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct CmsFree { void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
// Frees the certificates as well as the stack, so a certificate that is to outlive it must first
// be taken out, for example with sk_X509_shift.
struct X509StackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); } };
struct CrlStackFree { void operator()(STACK_OF(X509_CRL)* p) const { sk_X509_CRL_pop_free(p, X509_CRL_free); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
// The context does not own the store it was initialised with, so the store must outlive it.
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
struct Asn1TimeFree { void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); } };
struct Asn1ObjectFree { void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); } };
struct Asn1StringFree { void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); } };
struct EkuFree { void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Asn1TimeFree>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, Asn1StringFree>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree>;

}  // namespace dornek::sec::kapsa::detail

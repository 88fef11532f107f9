/*
 * Cuts the certificate set out of a DER CMS container and turns the cut-out certificates into
 * parsed objects that repeated containers share. The splitter walks ContentInfo down to
 * SignedData, notes where each certificate lies and rebuilds the structure around the gap; the
 * cache then maps each certificate's bytes to one parsed object and hands out counted references.
 * The split's certificate spans point into the caller's container bytes, so those must stay alive
 * until the cache has parsed them. The cache's map is guarded by a mutex, because one instance
 * serves the whole process.
 */
#include "CarriedCertificates.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstddef>

#include "dornek/sec/crypto/DerReader.h"

namespace dornek::sec::kapsa::detail {
namespace {

using crypto::DerElement;
using crypto::DerReader;

constexpr int kConstructedSequence = 0x30;
// Identifier octet: context class 0x80, constructed bit 0x20, tag number 0.
constexpr int kContextConstructedZero = 0xA0;

bool IsContextZero(const DerElement& element) {
    return element.tagClass == V_ASN1_CONTEXT_SPECIFIC && element.tag == 0 && element.constructed;
}

// Writes identifier, length and contents as DER. Below 128 the length is a single byte; above, a
// count byte comes first: 300 is 0x012C and is written 82 01 2C.
void AppendElement(std::vector<unsigned char>& out, int identifier, std::span<const unsigned char> contents) {
    out.push_back(static_cast<unsigned char>(identifier));
    std::size_t length = contents.size();
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
    } else {
        unsigned char digits[sizeof(length)];
        std::size_t count = 0;
        // Collects the length bytes lowest first and stops at the last non-zero one, so the length
        // has no leading zero byte, as DER demands; the loop below writes them back in reverse.
        for (; length != 0; length >>= 8) {
            digits[count++] = static_cast<unsigned char>(length & 0xFF);
        }
        out.push_back(static_cast<unsigned char>(0x80 | count));
        while (count != 0) {
            out.push_back(digits[--count]);
        }
    }
    out.insert(out.end(), contents.begin(), contents.end());
}

}  // namespace

std::optional<SplitContainer> SplitOffCertificates(std::span<const unsigned char> container) {
    // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT SignedData }
    DerReader input(container);
    const auto contentInfo = input.NextSequence();
    if (!contentInfo || !input.AtEnd()) {
        return std::nullopt;
    }
    DerReader contentInfoFields(contentInfo->contents);
    const auto contentType = contentInfoFields.NextIf(V_ASN1_UNIVERSAL, V_ASN1_OBJECT, false);
    const auto explicitContent = contentInfoFields.NextIf(V_ASN1_CONTEXT_SPECIFIC, 0, true);
    if (!contentType || !explicitContent || !contentInfoFields.AtEnd()) {
        return std::nullopt;
    }
    DerReader wrapped(explicitContent->contents);
    const auto signedData = wrapped.NextSequence();
    if (!signedData || !wrapped.AtEnd()) {
        return std::nullopt;
    }
    // SignedData: version, digestAlgorithms, encapContentInfo, certificates [0] IMPLICIT
    // OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos.
    std::optional<DerElement> certificateSet;
    DerReader signedDataFields(signedData->contents);
    while (!signedDataFields.AtEnd()) {
        const auto field = signedDataFields.Next();
        // A second [0] field ends the split, so there is never a choice between two certificate
        // sets.
        if (!field || (IsContextZero(*field) && certificateSet)) {
            return std::nullopt;
        }
        if (IsContextZero(*field)) {
            certificateSet = field;
        }
    }
    if (!certificateSet) {
        return std::nullopt;
    }
    SplitContainer split;
    DerReader certificates(certificateSet->contents);
    while (!certificates.AtEnd()) {
        const auto certificate = certificates.NextSequence();
        if (!certificate) {
            return std::nullopt;  // another certificate choice: left to OpenSSL
        }
        split.certificates.push_back(certificate->encoding);
    }

    const auto fields = signedData->contents;
    // Offset of the set within the SignedData contents. With the set at 40 and 300 bytes long,
    // bytes 0 to 39 and everything from 340 on are kept.
    const auto before = static_cast<std::size_t>(certificateSet->encoding.data() - fields.data());
    std::vector<unsigned char> signedDataContent(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(before));
    signedDataContent.insert(signedDataContent.end(),
                             fields.begin() + static_cast<std::ptrdiff_t>(before + certificateSet->encoding.size()),
                             fields.end());
    // Rebuilt from the inside out, because each outer length depends on the size of what it wraps.
    // The signature does not cover the certificates field, so it still verifies.
    std::vector<unsigned char> signedDataElement;
    AppendElement(signedDataElement, kConstructedSequence, signedDataContent);
    std::vector<unsigned char> contentInfoContent(contentType->encoding.begin(), contentType->encoding.end());
    AppendElement(contentInfoContent, kContextConstructedZero, signedDataElement);
    AppendElement(split.withoutCertificates, kConstructedSequence, contentInfoContent);
    return split;
}

crypto::X509StackPtr CarriedCertificateCache::Parse(const std::vector<std::span<const unsigned char>>& certificates) {
    crypto::X509StackPtr stack(sk_X509_new_null());
    if (!stack) {
        return nullptr;
    }
    for (const auto& der : certificates) {
        crypto::X509Ptr certificate = Get(der);
        if (!certificate || sk_X509_push(stack.get(), certificate.get()) <= 0) {
            return nullptr;
        }
        static_cast<void>(certificate.release());  // the stack holds the reference now
    }
    return stack;
}

std::size_t CarriedCertificateCache::Size() const {
    std::lock_guard lock(mutex_);
    return parsed_.size();
}

// The lock is held until the extra reference is taken; otherwise another thread could empty the
// map and free the certificate in between.
crypto::X509Ptr CarriedCertificateCache::Get(std::span<const unsigned char> der) {
    const std::string_view key(reinterpret_cast<const char*>(der.data()), der.size());
    std::lock_guard lock(mutex_);
    auto known = parsed_.find(key);
    if (known == parsed_.end()) {
        const unsigned char* cursor = der.data();
        crypto::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        if (!certificate || cursor != der.data() + der.size()) {
            return nullptr;
        }
        // At 16 entries the whole map is emptied before the new one goes in. Stacks handed out
        // earlier keep their certificates through their own references.
        if (parsed_.size() >= kCapacity) {
            parsed_.clear();
        }
        known = parsed_.emplace(std::string(key), std::move(certificate)).first;
    }
    if (X509_up_ref(known->second.get()) != 1) {
        return nullptr;
    }
    return crypto::X509Ptr(known->second.get());
}

CarriedCertificateCache& SharedCarriedCertificates() {
    static CarriedCertificateCache cache;
    return cache;
}

}  // namespace dornek::sec::kapsa::detail

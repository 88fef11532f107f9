#include "CarriedCertificates.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <climits>

namespace dornek::sec::kapsa::detail {
namespace {

constexpr int kConstructedSequence = 0x30;
constexpr int kContextConstructedZero = 0xA0;

// One DER element: where it starts, its contents and where it ends.
struct Element {
    const unsigned char* start;
    const unsigned char* content;
    const unsigned char* end;
    int tag;
    int cls;
    bool constructed;
};

std::optional<Element> ReadElement(const unsigned char* at, const unsigned char* limit) {
    if (at >= limit || limit - at > LONG_MAX) {
        return std::nullopt;
    }
    const unsigned char* cursor = at;
    long length = 0;
    int tag = 0;
    int cls = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &cls, limit - at);
    // 0x80: malformed or longer than what is left; 0x01: indefinite length (not DER).
    if ((flags & 0x80) != 0 || (flags & 0x01) != 0 || length < 0 || length > limit - cursor) {
        return std::nullopt;
    }
    return Element{at, cursor, cursor + length, tag, cls, (flags & V_ASN1_CONSTRUCTED) != 0};
}

bool IsSequence(const Element& element) {
    return element.cls == V_ASN1_UNIVERSAL && element.tag == V_ASN1_SEQUENCE && element.constructed;
}

bool IsContextZero(const Element& element) {
    return element.cls == V_ASN1_CONTEXT_SPECIFIC && element.tag == 0 && element.constructed;
}

void AppendHeader(std::vector<unsigned char>& out, int identifier, std::size_t length) {
    out.push_back(static_cast<unsigned char>(identifier));
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char digits[sizeof(length)];
    std::size_t count = 0;
    for (; length != 0; length >>= 8) {
        digits[count++] = static_cast<unsigned char>(length & 0xFF);
    }
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count != 0) {
        out.push_back(digits[--count]);
    }
}

void Append(std::vector<unsigned char>& out, const unsigned char* from, const unsigned char* to) {
    out.insert(out.end(), from, to);
}

}  // namespace

std::optional<SplitContainer> SplitOffCertificates(std::span<const unsigned char> container) {
    const unsigned char* const end = container.data() + container.size();
    // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT SignedData }
    const auto contentInfo = ReadElement(container.data(), end);
    if (!contentInfo || !IsSequence(*contentInfo) || contentInfo->end != end) {
        return std::nullopt;
    }
    const auto contentType = ReadElement(contentInfo->content, end);
    if (!contentType || contentType->cls != V_ASN1_UNIVERSAL || contentType->tag != V_ASN1_OBJECT) {
        return std::nullopt;
    }
    const auto explicitContent = ReadElement(contentType->end, end);
    if (!explicitContent || !IsContextZero(*explicitContent) || explicitContent->end != end) {
        return std::nullopt;
    }
    const auto signedData = ReadElement(explicitContent->content, end);
    if (!signedData || !IsSequence(*signedData) || signedData->end != end) {
        return std::nullopt;
    }
    // SignedData: version, digestAlgorithms, encapContentInfo, certificates [0] IMPLICIT
    // OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos.
    std::optional<Element> certificateSet;
    for (const unsigned char* at = signedData->content; at < end;) {
        const auto element = ReadElement(at, end);
        if (!element) {
            return std::nullopt;
        }
        if (IsContextZero(*element)) {
            if (certificateSet) {
                return std::nullopt;
            }
            certificateSet = element;
        }
        at = element->end;
    }
    if (!certificateSet) {
        return std::nullopt;
    }
    SplitContainer split;
    for (const unsigned char* at = certificateSet->content; at < certificateSet->end;) {
        const auto certificate = ReadElement(at, certificateSet->end);
        if (!certificate || !IsSequence(*certificate)) {
            return std::nullopt;  // another certificate choice: left to OpenSSL
        }
        split.certificates.emplace_back(certificate->start,
                                        static_cast<std::size_t>(certificate->end - certificate->start));
        at = certificate->end;
    }

    std::vector<unsigned char> signedDataContent;
    Append(signedDataContent, signedData->content, certificateSet->start);
    Append(signedDataContent, certificateSet->end, end);
    std::vector<unsigned char> signedDataElement;
    AppendHeader(signedDataElement, kConstructedSequence, signedDataContent.size());
    Append(signedDataElement, signedDataContent.data(), signedDataContent.data() + signedDataContent.size());
    std::vector<unsigned char> contentInfoContent(contentType->start, contentType->end);
    AppendHeader(contentInfoContent, kContextConstructedZero, signedDataElement.size());
    Append(contentInfoContent, signedDataElement.data(), signedDataElement.data() + signedDataElement.size());
    AppendHeader(split.withoutCertificates, kConstructedSequence, contentInfoContent.size());
    Append(split.withoutCertificates, contentInfoContent.data(), contentInfoContent.data() + contentInfoContent.size());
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

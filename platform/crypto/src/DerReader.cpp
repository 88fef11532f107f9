/*
 * Walks a run of DER elements, using OpenSSL to decode each header. The elements returned are
 * views into the reader's input, so those bytes must outlive them. A reader moves forward only
 * when an element is accepted.
 */
#include "dornek/sec/crypto/DerReader.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <cstddef>
#include <limits>

namespace dornek::sec::crypto {
namespace {

constexpr int kMalformed = 0x80;         // ASN1_get_object: bad header or too long
constexpr int kIndefiniteLength = 0x01;  // allowed in BER, not in DER

}  // namespace

std::optional<DerElement> DerReader::Next() {
    if (rest_.empty() || rest_.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
        return std::nullopt;
    }
    DerElement element;
    const unsigned char* cursor = rest_.data();
    long length = 0;
    const int info =
        ASN1_get_object(&cursor, &length, &element.tag, &element.tagClass, static_cast<long>(rest_.size()));
    if ((info & (kMalformed | kIndefiniteLength)) != 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    const auto header = static_cast<std::size_t>(cursor - rest_.data());
    const auto size = static_cast<std::size_t>(length);
    // Subtracting the header avoids an overflow in header + size. For the bytes 30 03 02 01 05 the
    // header is 2 and the size 3, so the encoding is all five bytes and the contents the last
    // three.
    if (length < 0 || header > rest_.size() || size > rest_.size() - header) {
        return std::nullopt;
    }
    element.constructed = (info & V_ASN1_CONSTRUCTED) != 0;
    element.encoding = rest_.first(header + size);
    element.contents = element.encoding.subspan(header);
    rest_ = rest_.subspan(header + size);
    return element;
}

std::optional<DerElement> DerReader::NextIf(int tagClass, int tag, bool constructed) {
    // Reading on a copy leaves this reader in place on a mismatch, so an optional element can be
    // probed and the next kind tried.
    DerReader ahead = *this;
    auto element = ahead.Next();
    if (!element || element->tagClass != tagClass || element->tag != tag || element->constructed != constructed) {
        return std::nullopt;
    }
    *this = ahead;
    return element;
}

std::optional<DerElement> DerReader::NextSequence() { return NextIf(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true); }

}  // namespace dornek::sec::crypto

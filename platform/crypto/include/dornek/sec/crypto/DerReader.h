#pragma once

#include <optional>
#include <span>

namespace dornek::sec::crypto {

// One DER element of a byte range.
struct DerElement {
    int tagClass = 0;  // V_ASN1_UNIVERSAL, V_ASN1_CONTEXT_SPECIFIC, ...
    int tag = 0;
    bool constructed = false;
    std::span<const unsigned char> encoding;  // header and contents
    std::span<const unsigned char> contents;
};

// Reads the DER elements of a byte range one after another, without building OpenSSL objects:
// for the few fields a caller needs of a certificate or a container, where a full parse would
// decode public keys through OpenSSL's provider decoders. Every length is checked against what
// is left, so a malformed input ends the reading and nothing past the range is read; the
// range must outlive the elements.
class DerReader {
public:
    explicit DerReader(std::span<const unsigned char> input) : rest_(input) {}

    bool AtEnd() const { return rest_.empty(); }

    // The next element, or nothing when the input is used up or malformed (indefinite lengths
    // included: they are not DER). Leaves no OpenSSL error queued.
    std::optional<DerElement> Next();

    // The next element if it has this class, tag and form; otherwise nothing, and the reader
    // stays where it was.
    std::optional<DerElement> NextIf(int tagClass, int tag, bool constructed);

    std::optional<DerElement> NextSequence();

private:
    std::span<const unsigned char> rest_;
};

}  // namespace dornek::sec::crypto

#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dornek/sec/crypto/OpenSslHandles.h"

namespace dornek::sec::kapsa::detail {

// A DER container split in two: the same CMS structure without its certificate set, and
// the DER of each certificate it carried, in order.
struct SplitContainer {
    std::vector<unsigned char> withoutCertificates;
    std::vector<std::span<const unsigned char>> certificates;
};

// Splits a DER ContentInfo holding SignedData with a certificate set of plain
// certificates. Anything else (no certificate set, other certificate choices, indefinite
// lengths, bytes after the structure) gives nothing: such a container takes the ordinary
// parse, which also names its faults.
[[nodiscard]] std::optional<SplitContainer> SplitOffCertificates(std::span<const unsigned char> container);

// Certificates parsed once per distinct DER. OpenSSL 3.0 decodes the public key of every
// certificate it parses through its provider decoders (about 0.1 ms each), and a peer
// presents the same two or three certificates in every container. Only the parse is
// shared: chain, validity and revocation are judged on every verification. Bounded: a
// publisher that sends new certificates each time only empties it.
class CarriedCertificateCache {
public:
    static constexpr std::size_t kCapacity = 16;

    // The certificates of `certificates` as a new stack (each reference counted), or null
    // when one of them is not exactly one certificate.
    [[nodiscard]] crypto::X509StackPtr Parse(const std::vector<std::span<const unsigned char>>& certificates);
    [[nodiscard]] std::size_t Size() const;

private:
    crypto::X509Ptr Get(std::span<const unsigned char> der);

    mutable std::mutex mutex_;
    std::map<std::string, crypto::X509Ptr, std::less<>> parsed_;  // by DER
};

// The cache shared by every decoder of the process.
CarriedCertificateCache& SharedCarriedCertificates();

}  // namespace dornek::sec::kapsa::detail

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kapsa_codec {

// Signs outgoing payloads into signed containers with the ECU's key and checks incoming
// containers against the product root certificate. Main event-loop thread only.
class KapsaCodecIf {
public:
    // The container's auxiliary data; the service uses only `timestamp`.
    struct Header {
        std::string firstText;
        std::int64_t timestamp{0};  // whole seconds since the Unix epoch
        std::vector<unsigned char> auxBytes;
        std::string secondText;
    };

    enum DecodeUseCase : int {
        Any = 0,
        OskaAgent = 1,  // the signer must also be a backend agent
    };

    struct [[nodiscard]] DecodeResult {
        // 0 valid; 1 ZEPH store, trust store or root certificate unavailable; 2, 3, 4 the
        // container was not accepted (by category). Header and payload are filled only on 0.
        std::uint32_t status{0};
        Header header;
        std::vector<unsigned char> payload;
    };

    virtual ~KapsaCodecIf() = default;

    virtual DecodeResult Decode(const std::string& container, bool useOcsp) const = 0;
    // Throws std::runtime_error for a use case that is neither Any nor OskaAgent.
    virtual DecodeResult Decode(const std::string& container, bool useOcsp, DecodeUseCase useCase) const = 0;
    // As above, with certificates and revocation lists judged at `verificationTime` (whole
    // seconds since the Unix epoch, from authentic time) instead of the system clock.
    virtual DecodeResult DecodeAt(const std::string& container, bool useOcsp, DecodeUseCase useCase,
                                  std::int64_t verificationTime) const = 0;
    // The container bytes, or an empty vector on any failure.
    virtual std::vector<unsigned char> Encode(const std::vector<unsigned char>& payload, Header header) const = 0;
};

}  // namespace kapsa_codec

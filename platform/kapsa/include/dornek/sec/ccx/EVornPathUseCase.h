#pragma once

#include <cstdint>

namespace dornek::sec::ccx {

// What a certificate path must be good for, beyond chaining to the root.
enum class EVornPathUseCase : std::uint8_t {
    eAny = 0,
    // The signer is a backend agent: its certificate carries the backend-agent extended key
    // usage (see kBackendAgentExtendedKeyUsage).
    eOskaAgent = 1,
};

// Extended key usage of backend agent certificates (our own UUID arc).
inline constexpr const char* kBackendAgentExtendedKeyUsage = "2.25.270141575414823112067693452850287121830";

}  // namespace dornek::sec::ccx

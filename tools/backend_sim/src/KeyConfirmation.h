#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoApi.h"

namespace backend_sim {

// The key-confirmation MAC of the protocol, computed the way the vehicle computes it:
//   MAC key  = KBKDF-HMAC-SHA256(SMS, label "MAC", context = master session id in decimal), 32 bytes
//   MAC tag  = HMAC-SHA256(MAC key, label || broker host || VIN || "_" || address || msid)
// with the labels "KEYCONF-D1", "KEYCONF-D2", "KEYCONF-D3" for DH1, DH2 and DH3.
enum class DhMessage { eDh1, eDh2, eDh3 };

struct VehicleIdentity {
    std::string vin;
    std::string address;  // host diagnostic node address
};

std::string MacData(DhMessage message, const std::string& brokerHost, const VehicleIdentity& vehicle,
                    std::uint32_t masterSessionId);

// Derives the MAC key of `masterSessionId` from the SMS stored under `smsName` (the derived
// key goes to `macKeyName`, replacing an older one) and returns the tag; empty on failure.
std::vector<unsigned char> ComputeMacTag(dornek::sec::crypto::ICryptoServiceProvider& provider,
                                         dornek::sec::crypto::ITrustStore& store, const std::string& smsName,
                                         const std::string& macKeyName, std::uint32_t masterSessionId,
                                         const std::string& macData);

// Whether a received tag equals the expected one, in time that does not depend on where
// they differ (a byte-wise early exit would let a peer find a valid tag byte by byte).
// An empty expected tag (a failed computation) never matches.
[[nodiscard]] bool TagsMatch(const std::vector<unsigned char>& expected, const std::string& received);

}  // namespace backend_sim

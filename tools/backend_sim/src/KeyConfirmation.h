#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoAllocator.h"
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

// The MAC key of `masterSessionId` from its SMS, in memory (SP 800-108 counter mode, fixed
// data label || 0x00 || context || length in bits, as the trust store derives it). Empty on
// failure.
dornek::sec::crypto::CryptoBuffer DeriveMacKey(std::span<const unsigned char> sms, std::uint32_t masterSessionId);

// HMAC-SHA256 of `macData` under `macKey`; empty on failure.
std::vector<unsigned char> ComputeMacTag(std::span<const unsigned char> macKey, const std::string& macData);

// Keeps the SMS and the MAC key of a master session in the store under these names,
// replacing older ones, in one transaction: one durable commit, and after a crash either
// both are there or neither. False (nothing stored) on failure.
[[nodiscard]] bool StoreSessionKeys(dornek::sec::crypto::ITrustStore& store, const std::string& smsName,
                                    std::span<const unsigned char> sms, const std::string& macKeyName,
                                    std::span<const unsigned char> macKey);

// The tag under the MAC key stored as `macKeyName` (see StoreSessionKeys); reads the store,
// never writes it. Empty when there is no such key or on failure.
std::vector<unsigned char> ComputeMacTag(dornek::sec::crypto::ICryptoServiceProvider& provider,
                                         dornek::sec::crypto::ITrustStore& store, const std::string& macKeyName,
                                         const std::string& macData);

// Whether a received tag equals the expected one, in time that does not depend on where
// they differ (a byte-wise early exit would let a peer find a valid tag byte by byte).
// An empty expected tag (a failed computation) never matches.
[[nodiscard]] bool TagsMatch(const std::vector<unsigned char>& expected, const std::string& received);

}  // namespace backend_sim

#include "KeyConfirmation.h"

#include <openssl/crypto.h>

namespace backend_sim {
namespace {

constexpr std::uint8_t kMacKeyLength = 32;
constexpr const char* kMacKeyDerivationLabel = "MAC";

const char* Label(DhMessage message) {
    switch (message) {
        case DhMessage::eDh1:
            return "KEYCONF-D1";
        case DhMessage::eDh2:
            return "KEYCONF-D2";
        default:
            return "KEYCONF-D3";
    }
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

std::string MacData(DhMessage message, const std::string& brokerHost, const VehicleIdentity& vehicle,
                    std::uint32_t masterSessionId) {
    return std::string(Label(message)) + brokerHost + vehicle.vin + "_" + vehicle.address +
           std::to_string(masterSessionId);
}

std::vector<unsigned char> ComputeMacTag(dornek::sec::crypto::ICryptoServiceProvider& provider,
                                         dornek::sec::crypto::ITrustStore& store, const std::string& smsName,
                                         const std::string& macKeyName, std::uint32_t masterSessionId,
                                         const std::string& macData) {
    using dornek::sec::crypto::CryptoResultCode;
    auto smsId = store.makeKeyId(smsName);
    auto macKeyId = store.makeKeyId(macKeyName);
    if (smsId.isError() || macKeyId.isError()) return {};
    if (store.isKeyPresent(*smsId.getObject()) != CryptoResultCode::kSuccess) return {};
    const auto context = Bytes(std::to_string(masterSessionId));
    const auto label = Bytes(kMacKeyDerivationLabel);
    if (store.deriveSessionKey(*smsId.getObject(), *macKeyId.getObject(), kMacKeyLength, context, label) !=
        CryptoResultCode::kSuccess) {
        return {};
    }
    auto mac = provider.createMessageAuthenticationCode(dornek::sec::crypto::kMacTypeHmacSha256, macKeyId.getObject());
    if (mac.isError() || !mac.getObject()) return {};
    const auto data = Bytes(macData);
    auto tag = mac.getObject()->sign(data);
    if (tag.isError()) return {};
    return tag.takeObject();
}

}  // namespace backend_sim

namespace backend_sim {

bool TagsMatch(const std::vector<unsigned char>& expected, const std::string& received) {
    // The length of a tag is public (32 bytes for HMAC-SHA256); only the bytes are compared
    // in constant time.
    return !expected.empty() && expected.size() == received.size() &&
           CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace backend_sim

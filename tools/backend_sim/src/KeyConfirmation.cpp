/*
 * Builds and checks the HMAC-SHA256 tags that bind a DH message to the broker host, the vehicle
 * and the master session. MacData produces the bytes to be covered. The key then comes either from
 * DeriveMacKey, in memory, or from the trust store, where StoreSessionKeys must have put it first;
 * each source has its own ComputeMacTag overload. TagsMatch compares the outcome with a received
 * tag. Failures travel as empty buffers or false, so callers have to test for empty before they
 * use a key or tag.
 */
#include "KeyConfirmation.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "dornek/sec/crypto/OpenSslHandles.h"

namespace backend_sim {
namespace {

namespace crypto = dornek::sec::crypto;

constexpr std::size_t kMacKeyLength = 32;
constexpr std::size_t kTagLength = 32;

// The default branch serves eDh3, and a new enumerator would also get its label until it has a
// case of its own.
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

// The span borrows the string's storage, so the string has to outlive it and stay unmodified.
std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

// For eDh2, host "h", VIN "V", address "1010" and id 7 this gives "KEYCONF-D2hV_10107". Order,
// separator and decimal form all enter the tag, so both sides must build it identically.
std::string MacData(DhMessage message, const std::string& brokerHost, const VehicleIdentity& vehicle,
                    std::uint32_t masterSessionId) {
    return std::string(Label(message)) + brokerHost + vehicle.vin + "_" + vehicle.address +
           std::to_string(masterSessionId);
}

crypto::CryptoBuffer DeriveMacKey(std::span<const unsigned char> sms, std::uint32_t masterSessionId) {
    crypto::EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "KBKDF", nullptr));
    crypto::EvpKdfCtxPtr context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // A failed fetch leaves the context null too, so this one test covers both steps.
    if (!context || sms.empty()) return {};
    // OpenSSL's KBKDF defaults give the fixed data of the trust store's derivation: a 32-bit
    // counter first, the label (salt), a 0x00 separator, the context (info) and the length
    // in bits as 32-bit big endian. OSSL_PARAM takes non-const pointers even for inputs.
    char mode[] = "counter";
    char mac[] = "HMAC";
    char digest[] = "SHA256";
    std::string label = "MAC";
    std::string masterSession = std::to_string(masterSessionId);
    // The parameters hold only pointers to the buffers, so the named locals above must live until
    // EVP_KDF_derive returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(sms.data()), sms.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label.data(), label.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, masterSession.data(), masterSession.size()),
        OSSL_PARAM_construct_end(),
    };
    // The output length is part of the derivation's fixed data (256 bits here), so another length
    // would change every byte, not just cut or extend the key.
    crypto::CryptoBuffer macKey(kMacKeyLength);
    if (EVP_KDF_derive(context.get(), macKey.data(), macKey.size(), params) != 1) return {};
    return macKey;
}

std::vector<unsigned char> ComputeMacTag(std::span<const unsigned char> macKey, const std::string& macData) {
    const auto data = Bytes(macData);
    std::vector<unsigned char> tag(kTagLength);
    std::size_t tagLength = 0;
    if (macKey.empty() ||
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, macKey.data(), macKey.size(), data.data(), data.size(),
                  tag.data(), tag.size(), &tagLength) == nullptr ||
        tagLength != kTagLength) {
        return {};
    }
    return tag;
}

bool StoreSessionKeys(crypto::ITrustStore& store, const std::string& smsName, std::span<const unsigned char> sms,
                      const std::string& macKeyName, std::span<const unsigned char> macKey) {
    using crypto::CryptoResultCode;
    auto smsId = store.makeKeyId(smsName);
    auto macKeyId = store.makeKeyId(macKeyName);
    // The ids are tested first: short-circuiting means a bad name never opens a transaction that
    // would need closing.
    if (smsId.isError() || macKeyId.isError() || store.beginTransaction() != CryptoResultCode::kSuccess) return false;
    if (store.storeSymmetricKey(*smsId.getObject(), sms) != CryptoResultCode::kSuccess ||
        store.storeSymmetricKey(*macKeyId.getObject(), macKey) != CryptoResultCode::kSuccess) {
        // Undoes the SMS as well when only the MAC key could not be stored.
        store.rollbackTransaction();
        return false;
    }
    return store.commitTransaction() == CryptoResultCode::kSuccess;
}

std::vector<unsigned char> ComputeMacTag(crypto::ICryptoServiceProvider& provider, crypto::ITrustStore& store,
                                         const std::string& macKeyName, const std::string& macData) {
    auto macKeyId = store.makeKeyId(macKeyName);
    if (macKeyId.isError()) return {};
    // The provider gets the key's id instead of its bytes, so this overload never holds the key
    // itself.
    auto mac = provider.createMessageAuthenticationCode(crypto::kMacTypeHmacSha256, macKeyId.getObject());
    if (mac.isError() || !mac.getObject()) return {};
    auto tag = mac.getObject()->sign(Bytes(macData));
    if (tag.isError()) return {};
    return tag.takeObject();
}

bool TagsMatch(const std::vector<unsigned char>& expected, const std::string& received) {
    // The length of a tag is public (32 bytes for HMAC-SHA256); only the bytes are compared
    // in constant time.
    return !expected.empty() && expected.size() == received.size() &&
           CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace backend_sim

/*
 * Runs one complete X25519 exchange in a single call: it checks and imports the peer's raw key,
 * generates a fresh key pair, exports the public half and derives the shared secret. Both results
 * are returned together or not at all, with the reason for a failure in the error string.
 */
#include "X25519Agreement.h"

#include <algorithm>

#include "dornek/sec/crypto/OpenSslHandles.h"

namespace backend_sim {
namespace {

namespace crypto = dornek::sec::crypto;

constexpr std::size_t kX25519KeySize = 32;

}  // namespace

std::optional<AgreedSecret> AgreeX25519(std::span<const unsigned char> peerPublicKey, std::string& error) {
    // Checked before OpenSSL sees the key, so that a wrong length is reported with the actual
    // size.
    if (peerPublicKey.size() != kX25519KeySize) {
        error = "X25519 public key must be 32 bytes, got " + std::to_string(peerPublicKey.size());
        return std::nullopt;
    }
    crypto::EvpPkeyPtr peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    // A new pair for each call means that the same peer key gives a different secret every time.
    crypto::EvpPkeyPtr own(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!peer || !own) {
        error = "X25519 key set-up failed: " + crypto::TakeOpenSslError();
        return std::nullopt;
    }
    AgreedSecret agreed;
    agreed.ownPublicKey.resize(kX25519KeySize);
    // In and out value: the buffer's capacity going in, the number of bytes written coming out.
    // The derivation below uses secretSize the same way.
    std::size_t publicSize = kX25519KeySize;
    if (EVP_PKEY_get_raw_public_key(own.get(), agreed.ownPublicKey.data(), &publicSize) != 1 ||
        publicSize != kX25519KeySize) {
        error = "X25519 public key export failed: " + crypto::TakeOpenSslError();
        return std::nullopt;
    }
    crypto::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(own.get(), nullptr));
    agreed.sharedSecret.resize(kX25519KeySize);
    std::size_t secretSize = kX25519KeySize;
    // OpenSSL refuses the all-zero result of a low-order peer point here already; the check
    // below keeps that refusal whatever the OpenSSL build does.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), agreed.sharedSecret.data(), &secretSize) != 1) {
        error = "X25519 derivation refused the public key: " + crypto::TakeOpenSslError();
        return std::nullopt;
    }
    const auto& secret = agreed.sharedSecret;
    if (secretSize != kX25519KeySize ||
        std::all_of(secret.begin(), secret.end(), [](unsigned char b) { return b == 0; })) {
        error = "X25519 shared secret is all zero";
        return std::nullopt;
    }
    return agreed;
}

}  // namespace backend_sim

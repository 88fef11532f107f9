#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoAllocator.h"

namespace backend_sim {

// Our half of one X25519 exchange (RFC 7748, raw 32-byte keys).
struct AgreedSecret {
    std::vector<unsigned char> ownPublicKey;         // for DH2
    dornek::sec::crypto::CryptoBuffer sharedSecret;  // the SMS; wiped on release
};

// Makes a one-time key pair and derives the shared secret with the peer's public key, all in
// memory: the private key never leaves this call and OpenSSL wipes it when the key is freed,
// so nothing that could recompute the secret is ever written anywhere. Empty with `error` set
// when the peer key is not 32 bytes or gives the all-zero secret of a low-order point.
std::optional<AgreedSecret> AgreeX25519(std::span<const unsigned char> peerPublicKey, std::string& error);

}  // namespace backend_sim

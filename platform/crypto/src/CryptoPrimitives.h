#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "dornek/sec/crypto/CryptoAllocator.h"
#include "dornek/sec/crypto/CryptoResult.h"

// The cryptographic operations of the profile, without storage.
namespace dornek::sec::crypto::primitives {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kHmacSha256TagSize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
inline constexpr std::size_t kKeyEncryptionKeySize = 32;

struct X25519KeyPair {
    CryptoBuffer privateKey;               // raw 32 bytes
    std::vector<unsigned char> publicKey;  // raw 32 bytes
};

ErrorOrObjectResult<X25519KeyPair> GenerateX25519KeyPair();
// X25519(private, peer public); a peer key that is not 32 bytes or an all-zero result
// is refused. `ownPublicKey`, the pair's public half when the caller has it, spares OpenSSL
// computing it again on import (a scalar multiplication as costly as the derivation); the
// result never depends on it.
ErrorOrObjectResult<CryptoBuffer> DeriveX25519Secret(std::span<const unsigned char> privateKey,
                                                     std::span<const unsigned char> peerPublicKey,
                                                     std::span<const unsigned char> ownPublicKey = {});

// SP 800-108 counter mode with HMAC-SHA256 (OpenSSL KBKDF: salt = label, info = context).
ErrorOrObjectResult<CryptoBuffer> DeriveKbkdfHmacSha256(std::span<const unsigned char> key,
                                                        std::span<const unsigned char> label,
                                                        std::span<const unsigned char> context, std::size_t length);

ErrorOrObjectResult<std::vector<unsigned char>> HmacSha256(std::span<const unsigned char> key,
                                                           std::span<const unsigned char> data);

// AES-256-GCM: output nonce || ciphertext || tag.
ErrorOrObjectResult<std::vector<unsigned char>> SealAes256Gcm(std::span<const unsigned char> key,
                                                              std::span<const unsigned char> aad,
                                                              std::span<const unsigned char> plaintext);
// kIntegrityFailure when the tag does not authenticate ciphertext and aad under the key.
ErrorOrObjectResult<CryptoBuffer> OpenAes256Gcm(std::span<const unsigned char> key, std::span<const unsigned char> aad,
                                                std::span<const unsigned char> sealed);

ErrorOrObjectResult<CryptoBuffer> RandomKey(std::size_t size);

inline std::span<const unsigned char> AsBytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace dornek::sec::crypto::primitives

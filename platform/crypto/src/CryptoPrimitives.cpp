/*
 * Runs X25519 agreement, KBKDF derivation, HMAC-SHA256 and AES-256-GCM through OpenSSL's EVP
 * interface, keeping no state between calls. The functions share one shape: owning handles hold
 * the OpenSSL objects, the calls are chained in one condition so that the first failure skips the
 * rest, and the result is either a complete value or a CryptoError. Secrets leave in a
 * CryptoBuffer, while public keys, MAC tags and sealed items use plain vectors. What SealAes256Gcm
 * writes is laid out as OpenAes256Gcm reads it, so the two must change together.
 */
#include "CryptoPrimitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "dornek/sec/crypto/OpenSslHandles.h"

namespace dornek::sec::crypto::primitives {
namespace {

// The text comes from TakeOpenSslError at the moment of the call, so use this right where an
// OpenSSL call failed, before further OpenSSL work on the same thread.
CryptoError OpenSslFailure(const std::string& what) {
    return CryptoError{CryptoResultCode::kCryptoFailure, what + ": " + TakeOpenSslError()};
}

// OSSL_PARAM wants non-const pointers even for inputs.
void* Mutable(const unsigned char* data) {
    return const_cast<unsigned char*>(data);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

// Both halves given: OpenSSL takes the public one as it is instead of deriving it.
EvpPkeyPtr ImportX25519KeyPair(std::span<const unsigned char> privateKey, std::span<const unsigned char> publicKey) {
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    // These entries hold pointers into the caller's spans, not copies, so both halves must stay
    // alive until EVP_PKEY_fromdata has returned.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, Mutable(privateKey.data()), privateKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, Mutable(publicKey.data()), publicKey.size()),
        OSSL_PARAM_construct_end()};
    // Stays null unless the import succeeds. A null result leaves OpenSSL's error in place for
    // DeriveX25519Secret to report.
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

}  // namespace

ErrorOrObjectResult<X25519KeyPair> GenerateX25519KeyPair() {
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    // EVP_PKEY_keygen allocates the key itself when it is handed a null pointer; ownership passes
    // to the handle once the call has succeeded.
    EVP_PKEY* rawKey = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &rawKey) != 1) {
        return OpenSslFailure("X25519 key generation failed");
    }
    EvpPkeyPtr key(rawKey);
    X25519KeyPair pair;
    pair.privateKey.resize(kX25519KeySize);
    pair.publicKey.resize(kX25519KeySize);
    // Each size goes in as the room in the buffer and comes back as the number of bytes written,
    // which is why both are compared again after the export.
    std::size_t privateSize = kX25519KeySize;
    std::size_t publicSize = kX25519KeySize;
    if (EVP_PKEY_get_raw_private_key(key.get(), pair.privateKey.data(), &privateSize) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &publicSize) != 1 ||
        privateSize != kX25519KeySize || publicSize != kX25519KeySize) {
        return OpenSslFailure("X25519 key export failed");
    }
    return pair;
}

ErrorOrObjectResult<CryptoBuffer> DeriveX25519Secret(std::span<const unsigned char> privateKey,
                                                     std::span<const unsigned char> peerPublicKey,
                                                     std::span<const unsigned char> ownPublicKey) {
    // The two size checks answer with different codes: a peer key comes from the caller, so 31
    // bytes is a bad argument, whereas a private key of the wrong size means that the stored item
    // is damaged.
    if (peerPublicKey.size() != kX25519KeySize) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           "X25519 peer public key must be 32 bytes, got " + std::to_string(peerPublicKey.size())};
    }
    if (privateKey.size() != kX25519KeySize) {
        return CryptoError{CryptoResultCode::kIntegrityFailure, "stored X25519 private key has a wrong size"};
    }
    // A public half of any size but 32, including the default empty span, takes the second branch,
    // where OpenSSL computes it from the private key.
    EvpPkeyPtr own =
        ownPublicKey.size() == kX25519KeySize
            ? ImportX25519KeyPair(privateKey, ownPublicKey)
            : EvpPkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!own || !peer) {
        return OpenSslFailure("X25519 key import failed");
    }
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(own.get(), nullptr));
    CryptoBuffer secret(kX25519KeySize);
    std::size_t secretSize = secret.size();
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), secret.data(), &secretSize) != 1) {
        // OpenSSL itself refuses the all-zero result of a low-order peer point here.
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           "X25519 derivation refused the peer public key: " + TakeOpenSslError()};
    }
    // An all-zero secret is what a low-order peer point gives whatever the private key is, so it
    // must not reach a key derivation. This check keeps that rule even if the library lets such a
    // result through.
    const bool allZero = std::all_of(secret.begin(), secret.end(), [](unsigned char b) { return b == 0; });
    if (secretSize != kX25519KeySize || allZero) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "X25519 shared secret is all zero"};
    }
    return secret;
}

ErrorOrObjectResult<CryptoBuffer> DeriveKbkdfHmacSha256(std::span<const unsigned char> key,
                                                        std::span<const unsigned char> label,
                                                        std::span<const unsigned char> context, std::size_t length) {
    EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "KBKDF", nullptr));
    if (!kdf) {
        return OpenSslFailure("KBKDF unavailable");
    }
    EvpKdfCtxPtr kdfContext(EVP_KDF_CTX_new(kdf.get()));
    if (!kdfContext) {
        return OpenSslFailure("KBKDF context");
    }
    // OSSL_PARAM_construct_utf8_string takes a non-const char pointer, hence arrays rather than
    // literals. The size 0 passed with them below makes OpenSSL measure the string itself.
    char mode[] = "counter";
    char mac[] = "HMAC";
    char digest[] = "SHA256";
    // Empty octet strings still need a valid pointer.
    static const unsigned char kEmpty[1] = {0};
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Mutable(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mutable(label.empty() ? kEmpty : label.data()),
                                          label.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mutable(context.empty() ? kEmpty : context.data()),
                                          context.size()),
        OSSL_PARAM_construct_end(),
    };
    // The output is made of 32-byte HMAC blocks with the last one cut short: 48 bytes take the
    // whole first block and 16 bytes of the second. KBKDF by default also mixes the requested
    // length into each block, so a shorter output is not a prefix of a longer one, and changing
    // the length changes the whole key.
    CryptoBuffer output(length);
    if (EVP_KDF_derive(kdfContext.get(), output.data(), output.size(), params) != 1) {
        return OpenSslFailure("KBKDF derivation failed");
    }
    return output;
}

ErrorOrObjectResult<std::vector<unsigned char>> HmacSha256(std::span<const unsigned char> key,
                                                           std::span<const unsigned char> data) {
    EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // A failed fetch gives a null context here, so the single condition below covers both
    // failures.
    EvpMacCtxPtr context(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    std::vector<unsigned char> tag(kHmacSha256TagSize);
    std::size_t tagSize = 0;
    if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(context.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(context.get(), tag.data(), &tagSize, tag.size()) != 1 || tagSize != kHmacSha256TagSize) {
        return OpenSslFailure("HMAC-SHA256 failed");
    }
    return tag;
}

ErrorOrObjectResult<std::vector<unsigned char>> SealAes256Gcm(std::span<const unsigned char> key,
                                                              std::span<const unsigned char> aad,
                                                              std::span<const unsigned char> plaintext) {
    if (key.size() != kKeyEncryptionKeySize) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "AES-256-GCM needs a 32-byte key"};
    }
    // Nonce, ciphertext and tag share one buffer. GCM ciphertext is as long as its plaintext, so a
    // 32-byte key seals to 12 + 32 + 16 = 60 bytes, with the ciphertext at offset 12 and the tag
    // at offset 44.
    std::vector<unsigned char> sealed(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
    // A fresh nonce goes straight to the head of the buffer for each call. GCM loses both secrecy
    // and authenticity when a nonce repeats under one key, so it must not be fixed or derived from
    // the content.
    if (RAND_bytes(sealed.data(), static_cast<int>(kAesGcmNonceSize)) != 1) {
        return OpenSslFailure("random nonce");
    }
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    int outSize = 0;
    int finalSize = 0;
    unsigned char* cipherOut = sealed.data() + kAesGcmNonceSize;
    // The order is fixed by GCM: key and nonce, then the aad (a null output marks it as such),
    // then the plaintext, and the tag only after the final step. The nonce length is not set
    // because 12 bytes is OpenSSL's default for GCM. The aad is not part of the output, so the
    // opener has to supply the same bytes again.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &outSize, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(context.get(), cipherOut, &outSize, plaintext.data(), static_cast<int>(plaintext.size())) !=
            1 ||
        EVP_EncryptFinal_ex(context.get(), cipherOut + outSize, &finalSize) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                            cipherOut + plaintext.size()) != 1) {
        return OpenSslFailure("AES-256-GCM encryption failed");
    }
    return sealed;
}

ErrorOrObjectResult<CryptoBuffer> OpenAes256Gcm(std::span<const unsigned char> key, std::span<const unsigned char> aad,
                                                std::span<const unsigned char> sealed) {
    if (key.size() != kKeyEncryptionKeySize) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "AES-256-GCM needs a 32-byte key"};
    }
    // The shortest valid item is 12 + 16 = 28 bytes, an empty plaintext. The check also keeps the
    // subtraction below from wrapping around.
    if (sealed.size() < kAesGcmNonceSize + kAesGcmTagSize) {
        return CryptoError{CryptoResultCode::kIntegrityFailure, "sealed item is too short"};
    }
    // For a 60-byte item this gives 60 - 12 - 16 = 32 bytes of ciphertext, and the tag starts at
    // offset 44.
    const std::size_t cipherSize = sealed.size() - kAesGcmNonceSize - kAesGcmTagSize;
    const unsigned char* cipherIn = sealed.data() + kAesGcmNonceSize;
    // Copied because EVP_CIPHER_CTX_ctrl wants a non-const pointer and the input is read-only.
    std::vector<unsigned char> tag(cipherIn + cipherSize, cipherIn + cipherSize + kAesGcmTagSize);
    CryptoBuffer plaintext(cipherSize);
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    int outSize = 0;
    int finalSize = 0;
    // The expected tag has to be set before the final step, which does the comparison. Until then
    // the decrypted bytes are unauthenticated and must not leave this function.
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &outSize, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(context.get(), plaintext.data(), &outSize, cipherIn, static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag.data()) != 1) {
        return OpenSslFailure("AES-256-GCM decryption failed");
    }
    // A mismatch of key, aad, nonce, ciphertext or tag shows up here, and gets its own code so
    // that callers can tell it from a library failure. The error queue is cleared so that a later
    // failure does not report this one.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + outSize, &finalSize) != 1) {
        ERR_clear_error();
        return CryptoError{CryptoResultCode::kIntegrityFailure, "sealed item failed authentication"};
    }
    return plaintext;
}

ErrorOrObjectResult<CryptoBuffer> RandomKey(std::size_t size) {
    CryptoBuffer key(size);
    // RAND_priv_bytes draws from a generator separate from the one behind RAND_bytes, so the
    // nonces, which are stored in the open, come from a different stream than the keys.
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return OpenSslFailure("random key generation failed");
    }
    return key;
}

}  // namespace dornek::sec::crypto::primitives

#pragma once

#include <vector>

namespace oska::session_handler {

// The vehicle side of one Diffie-Hellman exchange for one master session. Key material
// never leaves the trust store; only public keys cross this interface.
// Main event-loop thread only.
class SharedSessionSecretIf {
public:
    virtual ~SharedSessionSecretIf() = default;

    // Replaces any key pair or secret of this master session with a new one-time key pair;
    // true when `publicKey` holds its public key (raw 32-byte X25519 encoding).
    [[nodiscard]] virtual bool CreateEphemeralKeys(std::vector<unsigned char>& publicKey) = 0;
    // Computes the shared master secret with the peer's public key and stores it under the
    // secret's name; the one-time private key is destroyed. True on success.
    [[nodiscard]] virtual bool GenerateSharedSecret(std::vector<unsigned char> peerPublicKey) = 0;
    // Removes the secret made by GenerateSharedSecret; true when it was removed.
    [[nodiscard]] virtual bool DeleteSecretFromTrustStore() = 0;
};

}  // namespace oska::session_handler

#pragma once

#include <memory>
#include <string>

#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_ports/SharedSessionSecretIf.h"

namespace oska::session_handler {

// X25519 exchange of one master session; the one-time key pair and the shared master
// secret share one name in the trust store.
class SharedSessionSecret final : public SharedSessionSecretIf {
public:
    // Throws std::runtime_error when the library cannot make a session-secret object.
    SharedSessionSecret(std::string sharedSecretId,
                        const std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider>& provider,
                        std::shared_ptr<dornek::sec::crypto::ITrustStore> trustStore);

    [[nodiscard]] bool CreateEphemeralKeys(std::vector<unsigned char>& publicKey) override;
    [[nodiscard]] bool GenerateSharedSecret(std::vector<unsigned char> peerPublicKey) override;
    [[nodiscard]] bool DeleteSecretFromTrustStore() override;

private:
    [[nodiscard]] bool GenerateOneTimeKeypair() const;

    std::string sharedSecretId_;
    std::shared_ptr<dornek::sec::crypto::ITrustStore> trustStore_;
    std::shared_ptr<dornek::sec::crypto::ISessionSecret> sessionSecret_;
    std::shared_ptr<dornek::sec::crypto::IKeyID> secretKeyId_;
};

}  // namespace oska::session_handler

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoSettings.h"
#include "messages/Dh0Policy.h"
#include "messages/KapsaCodecIf.h"
#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/SharedSessionSecretIf.h"

namespace oska::session_handler {

class MessageFactory : public MessageFactoryIf {
public:
    // Signs and checks containers with a codec over the trust store "OSKA" in the stores
    // that `settings` name.
    MessageFactory(std::shared_ptr<SessionCryptoIf> sessionCrypto, const dornek::sec::crypto::CryptoSettings& settings);
    // With a codec of the caller's choice (tests, other trust stores).
    MessageFactory(std::shared_ptr<SessionCryptoIf> sessionCrypto,
                   std::shared_ptr<kapsa_codec::KapsaCodecIf> kapsaCodec);
    ~MessageFactory() override;

    MessageFactory(const MessageFactory&) = delete;
    MessageFactory& operator=(const MessageFactory&) = delete;

    OskaReturnCodes HandleDH0Message(std::vector<unsigned char> message, TimeStamp authenticTime,
                                     std::chrono::nanoseconds jitter, std::chrono::nanoseconds freshness) override;
    std::vector<unsigned char> CreateDH1Message(unsigned int masterSessionId, unsigned int primaryMasterSessionId,
                                                TimeStamp timestamp, const std::string& brokerHostname) override;
    OskaReturnCodes HandleDH2Message(unsigned int masterSessionId, std::vector<unsigned char> message,
                                     const std::string& brokerHostname, TimeStamp authenticTime) override;
    std::vector<unsigned char> CreateDH3Message(unsigned int masterSessionId,
                                                const std::string& brokerHostname) const override;
    bool IsAwaitingDH2() const override { return awaitingDh2_; }
    void AbandonAgreement() override;
    std::optional<Dh0Refusal> LastDh0Refusal() const override { return lastDh0Refusal_; }

private:
    OskaReturnCodes CreateKapsaContainer(std::vector<unsigned char>& container, const std::string& payload,
                                         TimeStamp timestamp) const;
    OskaReturnCodes GenerateAndVerifyMasterSecret(unsigned int masterSessionId, const std::string& brokerHostname,
                                                  const std::string& receivedMacTag, const std::string& peerPublicKey,
                                                  oska::common::AuthenticationAlgorithm auth,
                                                  oska::common::AuthenticationAndCipheringAlgorithm authConf);

    std::shared_ptr<SessionCryptoIf> sessionCrypto_;
    std::shared_ptr<kapsa_codec::KapsaCodecIf> kapsaCodec_;
    // The agreement in progress: replaced by every DH1, read by the DH2 that answers it.
    std::shared_ptr<SharedSessionSecretIf> sharedSecret_;
    TimeStamp dh1Time_;
    // The one-time key pair of the DH1 above (for this master session) is still unused.
    bool awaitingDh2_ = false;
    unsigned int agreementMasterSessionId_ = 0;
    Dh0Policy dh0Policy_;
    std::optional<Dh0Refusal> lastDh0Refusal_;
};

}  // namespace oska::session_handler

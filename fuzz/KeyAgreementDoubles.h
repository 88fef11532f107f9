/*
 * Both classes answer without cryptography or checks, so how a message fares depends on the
 * message factory they are passed to and on the input bytes. A harness sets the codec's container
 * time before handing over a message, and afterwards compares the factory's return code with what
 * the crypto object recorded. Those records only accumulate and nothing resets them, so each input
 * needs a new crypto object.
 */
#pragma once

#include <chrono>

// Stand-ins for the signed-container codec and the session crypto, so a harness reaches the
// message handling behind them with every input: the codec hands the input on as the
// verified payload, the crypto records what the message factory asks of it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messages/KapsaCodecIf.h"
#include "oska_ports/SessionCryptoIf.h"

namespace oska::fuzz {

class PassThroughCodec : public kapsa_codec::KapsaCodecIf {
public:
    // The container time every decoded input carries.
    std::int64_t containerTime = 0;

    // Both this overload and DecodeAt end in the three-argument Decode. DecodeAt drops its time
    // argument, so that time has no effect on the result.
    DecodeResult Decode(const std::string& container, bool useOcsp) const override {
        return Decode(container, useOcsp, Any);
    }
    DecodeResult DecodeAt(const std::string& container, bool useOcsp, DecodeUseCase useCase,
                          std::int64_t) const override {
        return Decode(container, useOcsp, useCase);
    }
    DecodeResult Decode(const std::string& container, bool, DecodeUseCase) const override {
        // Only the timestamp and the payload are filled in. An empty container gives an empty
        // payload, not a refusal.
        DecodeResult result;
        result.header.timestamp = containerTime;
        result.payload.assign(container.begin(), container.end());
        return result;
    }
    std::vector<unsigned char> Encode(const std::vector<unsigned char>& payload, Header) const override {
        return payload;
    }
};

class RecordingSessionCrypto : public session_handler::SessionCryptoIf {
public:
    static constexpr std::size_t kPublicKeySize = 32;
    // The key-confirmation tag this side computes for every message.
    const std::vector<unsigned char> ownTag = std::vector<unsigned char>(32, 0x5A);

    // Tells a stored pair of algorithms from the zero-initialised values below, which look the
    // same before any call.
    bool algorithmsStored = false;
    common::AuthenticationAlgorithm storedAuth{};
    common::AuthenticationAndCipheringAlgorithm storedAuthConf{};
    bool confirmed = false;
    // A count rather than a flag, so a replay that clears again shows as 2 where one accepted
    // message leaves 1.
    int storageClears = 0;

    std::shared_ptr<session_handler::SharedSessionSecretIf> InitializeSharedSecret(unsigned int) override {
        return std::make_shared<Secret>();
    }
    session_handler::OskaReturnCodes SharedSecretExists(unsigned int) override { return Ok(); }
    session_handler::OskaReturnCodes FindPrimaryMasterSession(unsigned int, unsigned int& primary) override {
        primary = 0;
        return Ok();
    }
    session_handler::OskaReturnCodes CreateMacTag(DhMessageType, unsigned int, const std::string&,
                                                  std::vector<unsigned char>& macTag) override {
        // The tag ignores message type, session and text, so an input carrying 32 bytes of 0x5A
        // matches without knowing any secret.
        macTag = ownTag;
        return Ok();
    }
    session_handler::OskaReturnCodes StoreAlgorithms(unsigned int, common::AuthenticationAlgorithm auth,
                                                     common::AuthenticationAndCipheringAlgorithm authConf) override {
        // Values are recorded unchecked, which lets the harness notice if the factory stores a
        // "none" algorithm.
        algorithmsStored = true;
        storedAuth = auth;
        storedAuthConf = authConf;
        return Ok();
    }
    session_handler::OskaReturnCodes MarkSecretAsConfirmed(unsigned int) override {
        confirmed = true;
        return Ok();
    }
    session_handler::OskaReturnCodes ClearSecureStorage(std::chrono::nanoseconds) override {
        ++storageClears;
        return session_handler::OskaReturnCodes::eOk;
    }
    void RemoveObsoleteKeys(unsigned int) override {}
    void RemoveObsoleteSessionKeys(unsigned int, unsigned int) override {}

private:
    static session_handler::OskaReturnCodes Ok() { return session_handler::OskaReturnCodes::eOk; }

    class Secret : public session_handler::SharedSessionSecretIf {
    public:
        bool CreateEphemeralKeys(std::vector<unsigned char>& publicKey) override {
            // A constant key keeps runs repeatable for the same input.
            publicKey.assign(kPublicKeySize, 0x11);
            return true;
        }
        // Like X25519: a peer key of the wrong length derives nothing.
        bool GenerateSharedSecret(std::vector<unsigned char> peerPublicKey) override {
            // Only the length counts: 32 bytes of any content succeed, while 0, 31 or 33 bytes
            // fail.
            return peerPublicKey.size() == kPublicKeySize;
        }
        bool DeleteSecretFromTrustStore() override { return true; }
    };
};

}  // namespace oska::fuzz

/*
 * Builds and checks the messages of a key agreement: DH1 goes out with a one-time public key, the
 * DH2 answer is checked and turned into a confirmed master secret, and DH3 carries the closing
 * tag. CreateDH1Message has to succeed first, because it leaves the state HandleDH2Message works
 * on: the secret object, the flag for an open agreement and the DH1 time. One agreement is open at
 * a time; starting another discards it, and an accepted DH0 ends it. Keys, tags and stored
 * sessions are the business of sessionCrypto_, containers that of kapsaCodec_.
 */
#include "messages/MessageFactory.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "AgentContainer.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1.pb.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1.pb.h"
#include "XOLA_CT_E2EKeyAndCapabilityAgreementDH2_v1.pb.h"
#include "dornek/sec/crypto/ConstantTime.h"
#include "hvl_logging/HVLLogging.h"
#include "messages/FndKapsaCodec.h"

namespace oska::session_handler {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
using Dh1 = domain::backend::proto::XOLACOE2EKeyAndCapabilityAgreementDH1V1;
using Dh2 = domain::backend::proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1;
using Dh3 = domain::backend::proto::XOLACOE2EKeyAndCapabilityAgreementDH3V1;
using oska::common::AuthenticationAlgorithm;
using oska::common::AuthenticationAndCipheringAlgorithm;

constexpr const char* kTrustStoreId = "OSKA";

unsigned int Code(OskaReturnCodes code) { return static_cast<unsigned int>(code); }

// "0A:1B " for the bytes 10 and 27; empty for no bytes.
std::string ToHexText(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Three characters per byte: two digits and a separator. Byte 27 gives 27 >> 4 = 1 and 27 & 15
    // = 11, so "1B:".
    text.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
        text += ':';
    }
    // back() on an empty string is undefined, so the last separator is replaced only if there is
    // one.
    if (!text.empty()) {
        text.back() = ' ';
    }
    return text;
}

// The bytes are read as unsigned because plain char may be signed: 0xF0 would then be -16, and
// shifting it would index in front of the digit table.
std::string ToHexText(const std::string& bytes) {
    return ToHexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string ToHexText(const std::vector<unsigned char>& bytes) { return ToHexText(bytes.data(), bytes.size()); }

// Tags are compared without revealing through timing how many leading bytes matched.
bool SameTag(const std::vector<unsigned char>& own, const std::string& received) {
    // The sizes are compared first because the comparison takes a single length for both buffers;
    // a shorter received tag would otherwise be read past its end. HandleDH2Message has already
    // refused an empty received tag, so the length is not zero here.
    return own.size() == received.size() &&
           dornek::sec::crypto::EqualInConstantTime(own.data(), received.data(), own.size());
}

// A template because each generated message class has its own domain constants.
// mutable_identifiers() returns the submessage that is already there, so an msid set before this
// call is kept.
template <typename Message>
void SetDefaultDomains(Message& message) {
    auto* identifiers = message.mutable_identifiers();
    identifiers->mutable_sender_domain()->set_domain_vehicle(Message::ENDPOINTDOMAINVEHICLE_DEFAULT);
    identifiers->mutable_recipient_domain()->set_domain_backend(Message::ENDPOINTDOMAINBACKEND_DEFAULT);
}

// The algorithms named on the wire; none for a value this service does not offer.
std::optional<AuthenticationAlgorithm> MapAuth(int wireValue) {
    switch (wireValue) {
        case Dh2::CMAC_AES256:
            return AuthenticationAlgorithm::eCmacAes256;
        case Dh2::HMAC_SHA256:
            return AuthenticationAlgorithm::eHmacSha256;
        default:
            return std::nullopt;
    }
}

std::optional<AuthenticationAndCipheringAlgorithm> MapAuthConf(int wireValue) {
    switch (wireValue) {
        case Dh2::AES256_GCM:
            return AuthenticationAndCipheringAlgorithm::eAes256Gcm;
        case Dh2::AES256_CBC_CMAC_AES256:
            return AuthenticationAndCipheringAlgorithm::eAes256CbcCmacAes256;
        case Dh2::AES256_CBC_HMAC_SHA256:
            return AuthenticationAndCipheringAlgorithm::eAes256CbcHmacSha256;
        default:
            return std::nullopt;
    }
}

}  // namespace

MessageFactory::MessageFactory(std::shared_ptr<SessionCryptoIf> sessionCrypto,
                               const dornek::sec::crypto::CryptoSettings& settings)
    : MessageFactory(std::move(sessionCrypto), std::make_shared<kapsa_codec::FndKapsaCodec>(kTrustStoreId, settings)) {}

// dh0Policy_ is built from the members, not from the parameters, which have been moved from by
// then. This needs sessionCrypto_ and kapsaCodec_ to be declared before dh0Policy_ in the class,
// since members are initialised in declaration order.
MessageFactory::MessageFactory(std::shared_ptr<SessionCryptoIf> sessionCrypto,
                               std::shared_ptr<kapsa_codec::KapsaCodecIf> kapsaCodec)
    : sessionCrypto_(std::move(sessionCrypto)),
      kapsaCodec_(std::move(kapsaCodec)),
      dh0Policy_(sessionCrypto_, kapsaCodec_) {
    HVLLogging::LogDebug("MessageFactory::MessageFactory()");
}

MessageFactory::~MessageFactory() { HVLLogging::LogDebug("MessageFactory::~MessageFactory()"); }

// Wraps the serialized payload with the codec, giving the header the message's own timestamp. The
// caller's container is assigned only on success and keeps its old content on failure.
OskaReturnCodes MessageFactory::CreateKapsaContainer(std::vector<unsigned char>& container, const std::string& payload,
                                                     TimeStamp timestamp) const {
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::CreateDH1Message - Json ") << payload);
    kapsa_codec::KapsaCodecIf::Header header;
    header.timestamp = timestamp.ToUnixTime();
    std::vector<unsigned char> encoded =
        kapsaCodec_->Encode(std::vector<unsigned char>(payload.begin(), payload.end()), std::move(header));
    // An empty result counts as a failed encoding, which lets CreateDH1Message use an empty vector
    // as its own failure value.
    if (encoded.empty()) {
        return OskaReturnCodes::eFailure;
    }
    container = std::move(encoded);
    return OskaReturnCodes::eOk;
}

// Returns the finished container, or an empty vector on failure. A primaryMasterSessionId of 0
// means there is no earlier session to prove knowledge of, so the DH1 goes out without a
// confirmation tag.
std::vector<unsigned char> MessageFactory::CreateDH1Message(unsigned int masterSessionId,
                                                            unsigned int primaryMasterSessionId, TimeStamp timestamp,
                                                            const std::string& brokerHostname) {
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::CreateDH1Message() masterSessionID=")
                         << masterSessionId << " primaryMasterSessionID=" << primaryMasterSessionId);
    Dh1 dh1;
    if (primaryMasterSessionId != 0) {
        std::vector<unsigned char> tag;
        // The tag is made before AbandonAgreement() runs, so a failure here returns with an
        // agreement already in progress still intact.
        const OskaReturnCodes result = sessionCrypto_->CreateMacTag(SessionCryptoIf::DhMessageType::eDh1,
                                                                    primaryMasterSessionId, brokerHostname, tag);
        if (result != OskaReturnCodes::eOk) {
            HVLLogging::LogDebug(HVLLogEntry("MessageFactory::CreateDH1Message - MacTag calculation failed to error ")
                                 << Code(result));
            return {};
        }
        dh1.set_key_confirmation_mac_tag(tag.data(), tag.size());
    } else {
        HVLLogging::LogDebug(
            "MessageFactory::CreateDH1Message - confirmation_mac_tag not set due to zero masterSessionIid");
    }

    // A secret object that cannot be built fails this DH1 like a failed key pair would.
    AbandonAgreement();
    // AbandonAgreement() has just cleared sharedSecret_, so after an exception it is still null
    // and the check below ends the call.
    try {
        sharedSecret_ = sessionCrypto_->InitializeSharedSecret(masterSessionId);
    } catch (const std::exception& error) {
        HVLLogging::LogError(HVLLogEntry("MessageFactory::CreateDH1Message - InitializeSharedSecret failed: ")
                             << error.what());
    }
    std::vector<unsigned char> publicKey;
    if (!sharedSecret_ || !sharedSecret_->CreateEphemeralKeys(publicKey)) {
        HVLLogging::LogDebug("MessageFactory::CreateDH1Message - CreateEphemeralKeys failed");
        return {};
    }
    // From here on a failure must not leave the new one-time key pair behind.
    agreementMasterSessionId_ = masterSessionId;
    // Set only once the key pair exists. From now on AbandonAgreement() also removes the stored
    // session, not just the object in memory.
    awaitingDh2_ = true;

    dh1.add_capabilities_auth(Dh1::HMAC_SHA256);
    dh1.add_capabilities_auth_conf(Dh1::AES256_GCM);
    dh1.add_capabilities_auth_conf(Dh1::AES256_CBC_HMAC_SHA256);
    dh1.set_ephemeral_public_key(publicKey.data(), publicKey.size());
    dh1.set_primary_master_session_id(static_cast<std::int32_t>(primaryMasterSessionId));
    dh1.mutable_identifiers()->set_msid(static_cast<std::int32_t>(masterSessionId));
    SetDefaultDomains(dh1);

    HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: Creating and signing a KAPSA container")
                         << " MSID: " << primaryMasterSessionId);
    std::string payload;
    std::vector<unsigned char> container;
    // Both steps share one error path: a failed serialization skips the container and is reported
    // as eFailure.
    const OskaReturnCodes result = dh1.SerializeToString(&payload) ? CreateKapsaContainer(container, payload, timestamp)
                                                                   : OskaReturnCodes::eFailure;
    if (result != OskaReturnCodes::eOk) {
        HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: KAPSA container creation failed")
                             << " MSID: " << primaryMasterSessionId << " Error Code: " << Code(result));
        // No DH2 can answer a DH1 that was never handed out, so its key pair is removed at once.
        AbandonAgreement();
        return {};
    }
    // HandleDH2Message compares the time echoed in the DH2 with this value. It is recorded only
    // when there is a container to send, and it is the same time that went into the container
    // header.
    dh1Time_ = timestamp;
    HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: KAPSA container created")
                         << " MSID: " << primaryMasterSessionId);
    return container;
}

// Checks the DH2 from the outside in: container, payload, fields, then the values that tie it to
// the DH1. A refusal at one of these checks changes no agreement state, so a later valid DH2 can
// still complete the agreement. Only the final call touches keys and storage.
OskaReturnCodes MessageFactory::HandleDH2Message(unsigned int masterSessionId, std::vector<unsigned char> message,
                                                 const std::string& brokerHostname, TimeStamp authenticTime) {
    HVLLogging::LogDebug("MessageFactory::HandleDH2Message()");
    HVLLogging::LogDebug("OSKA Session Handler: Processing the DH-2 message");

    // The container is validated before a byte of the payload is parsed; a status other than 0
    // means it was refused.
    const kapsa_codec::KapsaCodecIf::DecodeResult decoded = DecodeAgentContainer(*kapsaCodec_, message, authenticTime);
    if (decoded.status != 0) {
        HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: KAPSA container validation failed")
                             << " MSID: " << masterSessionId);
        return OskaReturnCodes::eInvalidMessage;
    }
    HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: KAPSA container validated")
                         << " MSID: " << masterSessionId);

    Dh2 dh2;
    // ParseFromArray takes an int length. Without the size check, a payload of 2147483648 bytes
    // would turn into a negative length in the cast.
    if (decoded.payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !dh2.ParseFromArray(decoded.payload.data(), static_cast<int>(decoded.payload.size()))) {
        HVLLogging::LogError(
            "OSKA Session Handler: Failed to parse message payload to XOLACTE2EKeyAndCapabilityAgreementDH2V1");
        return OskaReturnCodes::eInvalidMessage;
    }

    // Protobuf returns an empty string for an unset field, so a missing key and an empty one are
    // both refused here.
    if (dh2.ephemeral_public_key().empty()) {
        HVLLogging::LogDebug("MessageFactory::HandleDH2Message - Empty ephemeral key");
        return OskaReturnCodes::eInvalidMessage;
    }
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - ephemeral key          = ")
                         << ToHexText(dh2.ephemeral_public_key()));

    if (dh2.key_confirmation_mac_tag().empty()) {
        HVLLogging::LogDebug("MessageFactory::HandleDH2Message - Empty key confirmation mac tag");
        return OskaReturnCodes::eInvalidMessage;
    }
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - keyConfirmationMacTag  = ")
                         << ToHexText(dh2.key_confirmation_mac_tag()));

    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - capabilities_auth      = ")
                         << static_cast<int>(dh2.capabilities_auth()));
    // The mapping yields no value for an algorithm it does not know. The check that follows is
    // what allows *auth to be dereferenced at the end; the same holds for authConf.
    const auto auth = MapAuth(dh2.capabilities_auth());
    if (!auth) {
        HVLLogging::LogDebug("MessageFactory::HandleDH2Message - invalid AlgoAuth");
        return OskaReturnCodes::eInvalidMessage;
    }

    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - capabilities_auth_conf = ")
                         << static_cast<int>(dh2.capabilities_auth_conf()));
    const auto authConf = MapAuthConf(dh2.capabilities_auth_conf());
    if (!authConf) {
        HVLLogging::LogDebug("MessageFactory::HandleDH2Message - invalid AlgoConf");
        return OskaReturnCodes::eInvalidMessage;
    }

    const std::string& timestamp = dh2.key_agreement_timestamp();
    if (timestamp.empty()) {
        HVLLogging::LogDebug("MessageFactory::HandleDH2Message - Empty timestamp");
        return OskaReturnCodes::eInvalidMessage;
    }
    const std::string dh1Text = dh1Time_.ToDateTime();
    // The match is on the exact text, so the same instant written in another format is refused.
    // This ties the DH2 to the latest DH1: an answer to an earlier one, with a different time,
    // fails here.
    if (timestamp != dh1Text) {
        HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - timestamp MISMATCH. ")
                             << "DH2 key_agreement_timestamp=" << timestamp << ", DH1 timestamp=" << dh1Text);
        return OskaReturnCodes::eInvalidMessage;
    }
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - timestamp=") << timestamp);

    // An absent submessage would read as defaults, with an msid of 0, so its presence is checked
    // before the ID is compared.
    if (!dh2.has_identifiers()) {
        HVLLogging::LogDebug("MessageFactory::HandleDH2Message - Identifiers missing");
        return OskaReturnCodes::eInvalidMessage;
    }
    const auto& identifiers = dh2.identifiers();
    // 0 stands for a sender domain that holds no backend value; the recipient domain below is
    // treated alike for a missing vehicle value.
    const int senderDomain = identifiers.sender_domain().has_domain_backend()
                                 ? static_cast<int>(identifiers.sender_domain().domain_backend())
                                 : 0;
    const int recipientDomain = identifiers.recipient_domain().has_domain_vehicle()
                                    ? static_cast<int>(identifiers.recipient_domain().domain_vehicle())
                                    : 0;
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - masterSessionId        = ")
                         << identifiers.msid());
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - senderDomain           = ") << senderDomain);
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::HandleDH2Message - recipientDomain        = ")
                         << recipientDomain);
    // Both sides are widened to 64 bits so that a signed and an unsigned value are not mixed up:
    // an msid of -1 stays different from the ID 4294967295, which a 32-bit comparison would call
    // equal.
    if (static_cast<std::int64_t>(identifiers.msid()) != static_cast<std::int64_t>(masterSessionId)) {
        HVLLogging::LogDebug("MessageFactory::HandleDH2Message - masterSessionId MISMATCH");
        return OskaReturnCodes::eInvalidMessage;
    }

    return GenerateAndVerifyMasterSecret(masterSessionId, brokerHostname, dh2.key_confirmation_mac_tag(),
                                         dh2.ephemeral_public_key(), *auth, *authConf);
}

// Ends the open agreement, if there is one, and may be called repeatedly. The stored session is
// removed only while awaitingDh2_ is set. A confirmed agreement has cleared that flag, so the next
// DH1 does not delete the session that was just established.
void MessageFactory::AbandonAgreement() {
    if (awaitingDh2_) {
        HVLLogging::LogDebug(HVLLogEntry("MessageFactory::AbandonAgreement - discarding the one-time key pair of MSID ")
                             << agreementMasterSessionId_);
        // A failure is logged where it happens; what is left goes with the next clean-up.
        static_cast<void>(sessionCrypto_->RemoveMasterSession(agreementMasterSessionId_));
    }
    awaitingDh2_ = false;
    sharedSecret_.reset();
}

// Derives the secret from the peer's key, stores it with the algorithms and accepts it only if the
// peer's tag matches our own. Without a secret object from a DH1 it fails before a transaction is
// opened. Until the secret is derived a failure keeps the key pair; after that, each failure goes
// through discard and a new DH1 is needed.
OskaReturnCodes MessageFactory::GenerateAndVerifyMasterSecret(
    unsigned int masterSessionId, const std::string& brokerHostname, const std::string& receivedMacTag,
    const std::string& peerPublicKey, AuthenticationAlgorithm auth, AuthenticationAndCipheringAlgorithm authConf) {
    HVLLogging::LogDebug("MessageFactory::GenerateAndVerifyMasterSecret()");
    // Every write of this DH2 (secret, algorithms, MAC key, confirmation) is one transaction:
    // one sync, and a rejected DH2 leaves nothing of them on disk.
    if (!sharedSecret_ || sessionCrypto_->BeginTransaction() != OskaReturnCodes::eOk) {
        HVLLogging::LogDebug("MessageFactory::GenerateAndVerifyMasterSecret - Shared Secret generation fails");
        return OskaReturnCodes::eFailure;
    }
    if (!sharedSecret_->GenerateSharedSecret(std::vector<unsigned char>(peerPublicKey.begin(), peerPublicKey.end()))) {
        // The one-time key pair is untouched: a genuine DH2 may still use it.
        sessionCrypto_->RollbackTransaction();
        HVLLogging::LogDebug("MessageFactory::GenerateAndVerifyMasterSecret - Shared Secret generation fails");
        return OskaReturnCodes::eFailure;
    }
    // Whatever follows, this agreement ends here: nothing of it may stay unless it commits.
    const auto discard = [this, masterSessionId](OskaReturnCodes result) {
        // The rollback comes first so that RemoveMasterSession below runs outside the transaction
        // and is not undone with it.
        sessionCrypto_->RollbackTransaction();
        awaitingDh2_ = false;
        sharedSecret_.reset();
        // A failure is logged where it happens; what is left goes with the next clean-up.
        static_cast<void>(sessionCrypto_->RemoveMasterSession(masterSessionId));
        return result;
    };

    OskaReturnCodes result = sessionCrypto_->StoreAlgorithms(masterSessionId, auth, authConf);
    if (result != OskaReturnCodes::eOk) {
        HVLLogging::LogDebug("MessageFactory::GenerateAndVerifyMasterSecret - Storing algorithms fails");
        return discard(result);
    }
    HVLLogging::LogDebug("OSKA Session Handler: Algorithms stored to secure storage");

    std::vector<unsigned char> ownTag;
    result =
        sessionCrypto_->CreateMacTag(SessionCryptoIf::DhMessageType::eDh2, masterSessionId, brokerHostname, ownTag);
    if (result != OskaReturnCodes::eOk) {
        HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: DH-2 MAC-Tag calculation fails")
                             << " MSID: " << masterSessionId);
        HVLLogging::LogDebug("MessageFactory::GenerateAndVerifyMasterSecret - macTag calculation fails");
        return discard(result);
    }
    HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: Stored the SMS") << " MSID: " << masterSessionId);

    if (SameTag(ownTag, receivedMacTag)) {
        HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: Received a DH-2 message with a valid MAC-Tag")
                             << " MSID: " << masterSessionId);
        result = sessionCrypto_->MarkSecretAsConfirmed(masterSessionId);
        // The commit is tried only if the secret was marked as confirmed. A failed commit gets its
        // own code, so the caller can tell it from a wrong tag, which gives eInvalidMessage.
        if (result == OskaReturnCodes::eOk && sessionCrypto_->CommitTransaction() != OskaReturnCodes::eOk) {
            result = OskaReturnCodes::eConfirmationNotStored;
        }
        if (result != OskaReturnCodes::eOk) {
            HVLLogging::LogDebug(
                HVLLogEntry("MessageFactory::GenerateAndVerifyMasterSecret - received and generated MacTags match but "
                            "failed to mark shared secret as confirmed with master session ID  = ")
                << masterSessionId);
            // A matching tag is not enough: if the confirmation is not stored, the session is
            // removed as well.
            return discard(result);
        }
        // Cleared without removing the session, which is now committed and has to outlive the
        // agreement.
        awaitingDh2_ = false;
        sharedSecret_.reset();
        HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: SMS confirmed")
                             << " Confirmed SMS: " << masterSessionId);
        return OskaReturnCodes::eOk;
    }

    HVLLogging::LogDebug(HVLLogEntry("OSKA Session Handler: Received a DH-2 with an invalid MAC-Tag")
                         << " MSID: " << masterSessionId);
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::GenerateAndVerifyMasterSecret - received MacTag  = ")
                         << ToHexText(receivedMacTag));
    HVLLogging::LogDebug(HVLLogEntry("MessageFactory::GenerateAndVerifyMasterSecret - generated macTag = ")
                         << ToHexText(ownTag));
    HVLLogging::LogDebug("MessageFactory::GenerateAndVerifyMasterSecret - macTag MISMATCH");
    // The key pair is gone after this, so a second DH2 for the same DH1 ends with eFailure for
    // want of a secret object.
    return discard(OskaReturnCodes::eInvalidMessage);
}

// Sends our own confirmation tag for the session. Unlike DH1, the result is the bare serialized
// message without a container. An empty vector means failure.
std::vector<unsigned char> MessageFactory::CreateDH3Message(unsigned int masterSessionId,
                                                            const std::string& brokerHostname) const {
    HVLLogging::LogDebug("MessageFactory::CreateDH3Message()");
    std::vector<unsigned char> tag;
    if (sessionCrypto_->CreateMacTag(SessionCryptoIf::DhMessageType::eDh3, masterSessionId, brokerHostname, tag) !=
        OskaReturnCodes::eOk) {
        HVLLogging::LogDebug("MessageFactory::CreateDH3Message - macTag calculation fails");
        return {};
    }
    Dh3 dh3;
    dh3.mutable_identifiers()->set_msid(static_cast<std::int32_t>(masterSessionId));
    SetDefaultDomains(dh3);
    dh3.set_key_confirmation_mac_tag(tag.data(), tag.size());

    std::string serialized;
    // An empty serialization is refused too, because the caller could not tell it from the failure
    // value.
    if (!dh3.SerializeToString(&serialized) || serialized.empty()) {
        HVLLogging::LogError("MessageFactory::CreateDH3Message: Failed to serialize DH3 message");
        return {};
    }
    HVLLogging::LogInfo("MessageFactory::CreateDH3Message: DH3 message created successfully");
    return std::vector<unsigned char>(serialized.begin(), serialized.end());
}

OskaReturnCodes MessageFactory::HandleDH0Message(std::vector<unsigned char> message, TimeStamp authenticTime,
                                                 std::chrono::nanoseconds jitter, std::chrono::nanoseconds freshness) {
    // Assigned on each call, so an accepted DH0 also clears the refusal left by an earlier one.
    // Callers get eFailure for each refusal, while the reason stays in lastDh0Refusal_. A refused
    // DH0 leaves an open agreement as it was.
    lastDh0Refusal_ = dh0Policy_.Handle(message, authenticTime, jitter, freshness);
    if (lastDh0Refusal_) {
        return OskaReturnCodes::eFailure;
    }
    // The wipe took the one-time key pair of any agreement in progress with it.
    awaitingDh2_ = false;
    // RemoveMasterSession is not called here, unlike in AbandonAgreement(), because the stored
    // keys are already wiped.
    sharedSecret_.reset();
    return OskaReturnCodes::eOk;
}

}  // namespace oska::session_handler

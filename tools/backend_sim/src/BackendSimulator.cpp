#include "BackendSimulator.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <thread>

#include "MasterSessionRule.h"
#include "StepTimes.h"
#include "X25519Agreement.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1.pb.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1.pb.h"
#include "XOLA_CT_E2EKeyAndCapabilityAgreementDH2_v1.pb.h"
#include "hvl_logging/EnumNames.h"
#include "hvl_logging/HVLLogging.h"

namespace backend_sim {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
namespace crypto = dornek::sec::crypto;
namespace kapsa = dornek::sec::kapsa;
namespace proto = domain::backend::proto;

constexpr const char* kDh0Topic = "XOLA-OskaKeyEst-8124.CTDH0";
constexpr const char* kDh1Topic = "XOLA-OskaKeyEst-8124.CODH1";
constexpr const char* kDh2Topic = "XOLA-OskaKeyEst-8124.CTDH2";
constexpr const char* kDh3Topic = "XOLA-OskaKeyEst-8124.CODH3";
constexpr const char* kDh2Type = "XOLA_CT_E2EKeyAndCapabilityAgreementDH2_v1";
constexpr const char* kDh0Type = "XOLA_CT_E2EKeyAndCapabilityAgreementDH0_v1";
constexpr const char* kStoreId = "OSKA-BACKEND";
constexpr const char* kAgentKey = "agent";
constexpr const char* kRootCert = "root";

HVLLogEntry Log() { return HVLLogEntry("BackendSim: "); }

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The DH1 container time as the vehicle writes it into its comparison: 2024-01-01T00:00:00Z.
std::string DateTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 0xF];
    }
    return text;
}

template <typename Result>
std::string ErrorText(const Result& result) {
    return "'" + result.getError().message + "' (" + std::to_string(static_cast<unsigned>(result.getError().code)) +
           ")";
}

constexpr hvl_logging::EnumName<Dh0Kind> kDh0KindNames[] = {{Dh0Kind::kValid, "valid"},
                                                            {Dh0Kind::kStale, "stale"},
                                                            {Dh0Kind::kFuture, "future"},
                                                            {Dh0Kind::kForged, "forged"},
                                                            {Dh0Kind::kCopy, "copy"}};

}  // namespace

std::unique_ptr<BackendSimulator> BackendSimulator::Create(Options options, std::string& error) {
    std::unique_ptr<BackendSimulator> simulator(new BackendSimulator(std::move(options)));
    if (!simulator->Setup(error)) return nullptr;
    return simulator;
}

BackendSimulator::BackendSimulator(Options options)
    : options_(std::move(options)),
      backoff_(
          oska::session_handler::RetryBackoffSettings{
              oska::session_handler::RetryBackoffSettings::Pace::eJittered, options_.session.reconnectFirst,
              std::max(options_.session.reconnectCap, options_.session.reconnectFirst),
              options_.session.reconnectFirst},
          std::make_shared<oska::session_handler::SeededRandomSource>(std::random_device{}())) {}

BackendSimulator::~BackendSimulator() {
    std::unique_ptr<zeo_connector::MqttClient> client;
    {
        std::lock_guard<std::mutex> lock(handling_);
        client = std::move(client_);
    }
    if (client) client->Stop();
}

bool BackendSimulator::Setup(std::string& error) {
    // Own state: the agreed secrets live in this trust store; the agent key, its chain and
    // the root certificate are read from the credentials folder.
    crypto::CryptoSettings settings;
    settings.stateDirectory = options_.stateDir;
    settings.zephDirectory = options_.credentialsDir;
    auto provider = crypto::initCryptoLib(settings);
    if (provider.isError()) {
        error = "crypto library: " + ErrorText(provider);
        return false;
    }
    provider_ = provider.takeObject();
    auto manager = provider_->createTrustStoreManager();
    if (manager.isError()) {
        error = "trust store manager: " + ErrorText(manager);
        return false;
    }
    auto store = manager.getObject()->lookupForTrustStore(kStoreId);
    if (store.isError()) store = manager.getObject()->createTrustStore(kStoreId);
    if (store.isError()) {
        error = "trust store: " + ErrorText(store);
        return false;
    }
    store_ = store.takeObject();
    auto zeph = manager.getObject()->lookupForZEPHStore();
    if (zeph.isError()) {
        error = "credentials: " + ErrorText(zeph);
        return false;
    }
    auto keyId = zeph.getObject()->makeKeyId(kAgentKey);
    auto rootId = zeph.getObject()->makeCertId(kRootCert);
    if (keyId.isError() || rootId.isError()) {
        error = "credentials folder must hold agent.key.pem, agent.chain.pem and root.cert.pem";
        return false;
    }
    kapsa::SignedContainerFactory factory(provider_, zeph.getObject(), store_);
    auto encoder = factory.CreateCertificateChainEncoder(kapsa::kSignatureEcdsaP256Sha256, keyId.getObject(), false);
    auto decoder = factory.CreateCertificateChainDecoder(provider_, rootId.getObject(), nullptr, false);
    if (encoder.isError() || decoder.isError()) {
        error = "signed containers: " + (encoder.isError() ? ErrorText(encoder) : ErrorText(decoder));
        return false;
    }
    encoder_ = encoder.takeObject();
    decoder_ = decoder.takeObject();

    clientId_ = options_.session.clientId.empty() ? "oska-backend-sim-" + std::to_string(::getpid())
                                                  : options_.session.clientId;
    if (!StartClient(error)) return false;
    // A broker that cannot be reached at the start is an error; later losses are retried.
    constexpr int kStartWaits = 200;
    for (int i = 0; i < kStartWaits && !ready_ && !lost_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ready_) {
        error =
            lost_ ? "no connection to the broker, or a subscription refused" : "no connection to the broker in time";
        return false;
    }
    return true;
}

// Called without the lock: making and connecting a client takes the MQTT library's own locks,
// which its thread holds while a handler waits for ours.
bool BackendSimulator::StartClient(std::string& error) {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(handling_);
        generation = ++generation_;
        granted_ = 0;
        ready_ = false;
        lost_ = false;
    }
    zeo_connector::MqttClient::Handlers handlers;
    handlers.message = [this](const std::string& topic, const std::vector<unsigned char>& payload, const std::string&) {
        Receive(topic, payload);
    };
    handlers.connectionState = [this, generation](zeo_connector::PubSubConnectionState state) {
        OnConnectionState(generation, state);
    };
    handlers.subscribeDone = [this, generation](std::uint16_t, const std::string& topic,
                                                zeo_connector::SubscriptionStatus status, bool answered) {
        OnSubscribed(generation, topic, answered && status == zeo_connector::kSubscriptionGranted);
    };
    handlers.publishDone = [](std::uint16_t, const std::string& oid, bool acknowledged) {
        if (!acknowledged) HVLLogging::LogError(Log() << "publish on " << oid << " not acknowledged by the broker");
    };
    auto client = zeo_connector::MqttClient::Create(options_.broker, clientId_, std::move(handlers), error,
                                                    options_.session.session);
    if (!client) {
        if (error.empty()) error = "cannot start connecting to the broker";
        return false;
    }
    // Installed before it connects, so that its first handler finds it; only this thread
    // (the start, then `Run`) replaces client_.
    zeo_connector::MqttClient* connecting = client.get();
    {
        std::lock_guard<std::mutex> lock(handling_);
        client_ = std::move(client);
    }
    if (!connecting->Connect()) {
        error = "cannot start connecting to the broker";
        std::unique_ptr<zeo_connector::MqttClient> failed;
        {
            std::lock_guard<std::mutex> lock(handling_);
            failed = std::move(client_);
            ++generation_;
        }
        failed->Stop();
        return false;
    }
    return true;
}

// On the MQTT thread. The subscriptions are asked for on every new connection: a broker that
// restarted without persistence knows none of them, and one that kept the session has them
// already (asking again replaces them, without losing queued messages).
void BackendSimulator::OnConnectionState(std::uint64_t generation, zeo_connector::PubSubConnectionState state) {
    HVLLogging::LogInfo(Log() << "broker connection state " << static_cast<int>(state));
    std::lock_guard<std::mutex> lock(handling_);
    if (generation != generation_ || !client_) return;  // a replaced client's last words
    if (state != zeo_connector::PubSubConnectionState::eConnected) {
        if (state != zeo_connector::PubSubConnectionState::eConnecting) {
            ready_ = false;
            lost_ = true;
        }
        return;
    }
    for (const char* oid : {kDh1Topic, kDh3Topic}) {
        const auto subscribed = client_->Subscribe(Filter(oid), true, Filter(oid));
        if (subscribed.status != zeo_connector::PubSubReqStatus::eSuccess) {
            HVLLogging::LogError(Log() << "cannot subscribe to " << Filter(oid) << ", status "
                                       << static_cast<int>(subscribed.status));
            lost_ = true;
            return;
        }
    }
}

void BackendSimulator::OnSubscribed(std::uint64_t generation, const std::string& topic, bool granted) {
    HVLLogging::LogInfo(Log() << "subscription " << topic << (granted ? " granted" : " refused"));
    std::lock_guard<std::mutex> lock(handling_);
    if (generation != generation_) return;
    if (!granted) {
        lost_ = true;  // connected, but of no use: connect again later
        return;
    }
    if (++granted_ == 2) {
        backoff_.Reset();
        ready_ = true;
        HVLLogging::LogInfo(Log() << "ready for vehicle " << options_.vehicle.vin << " on broker host "
                                  << options_.brokerHost << " as " << clientId_);
    }
}

// On the thread of `Run`: the old client is stopped outside the lock, because its thread may
// be waiting for the lock in a handler that Stop waits for.
void BackendSimulator::Reconnect() {
    std::unique_ptr<zeo_connector::MqttClient> old;
    {
        std::lock_guard<std::mutex> lock(handling_);
        old = std::move(client_);
        ++generation_;
    }
    if (old) old->Stop();
    old.reset();
    std::string error;
    if (!StartClient(error)) {
        HVLLogging::LogError(Log() << "cannot connect again: " << error);
        std::lock_guard<std::mutex> lock(handling_);
        lost_ = true;
    }
}

std::string BackendSimulator::Filter(const char* oid) const {
    const std::string topic = options_.broker.topicPrefix + oid;
    return options_.session.shareGroup.empty() ? topic : "$share/" + options_.session.shareGroup + "/" + topic;
}

// Answered on the MQTT thread itself, as a broker peer that replies at once would: handing
// each message to another thread put two thread wake-ups on the vehicle's DH1 to DH2 path.
void BackendSimulator::Receive(const std::string& topic, const std::vector<unsigned char>& payload) {
    std::lock_guard<std::mutex> lock(handling_);
    const std::string& prefix = options_.broker.topicPrefix;
    HVLLogging::LogInfo(Log() << "received " << payload.size() << " bytes on " << topic);
    if (topic == prefix + kDh1Topic) {
        HandleDh1(payload);
    } else if (topic == prefix + kDh3Topic) {
        HandleDh3(payload);
    } else {
        HVLLogging::LogWarning(Log() << "ignored: unexpected topic");
    }
}

void BackendSimulator::Run(const std::atomic<bool>& stop, std::atomic<bool>& dh0Requested) {
    // The flags are set by signal handlers, which cannot wake a condition variable safely.
    using Clock = std::chrono::steady_clock;
    constexpr auto kPoll = std::chrono::milliseconds(100);
    std::optional<Clock::time_point> reconnectAt;
    while (!stop) {
        if (dh0Requested.exchange(false)) {
            std::lock_guard<std::mutex> lock(handling_);
            PublishDh0();
        }
        if (lost_ && !reconnectAt) {
            std::chrono::milliseconds wait;
            {
                std::lock_guard<std::mutex> lock(handling_);  // the MQTT thread resets it
                wait = backoff_.NextDelay();
            }
            HVLLogging::LogWarning(Log() << "no usable broker connection; connecting again in " << wait.count()
                                         << " ms");
            reconnectAt = Clock::now() + wait;
        }
        if (reconnectAt && Clock::now() >= *reconnectAt) {
            reconnectAt.reset();
            Reconnect();
            continue;
        }
        std::this_thread::sleep_for(reconnectAt ? std::min<Clock::duration>(*reconnectAt - Clock::now(), kPoll)
                                                : kPoll);
    }
}

void BackendSimulator::HandleDh1(const std::vector<unsigned char>& container) {
    StepTimes times;
    // 1. The container must be signed by a vehicle certificate of our PKI.
    kapsa::AuxiliaryData header;
    auto decoded = decoder_->decode(container, header);
    if (decoded.isError()) {
        HVLLogging::LogError(Log() << "DH1 rejected: container not valid: " << ErrorText(decoded));
        return;
    }
    proto::XOLACOE2EKeyAndCapabilityAgreementDH1V1 dh1;
    const auto& payload = decoded.getObject();
    if (!dh1.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !dh1.has_identifiers()) {
        HVLLogging::LogError(Log() << "DH1 rejected: payload is not a DH1 message");
        return;
    }
    const auto msid = static_cast<std::uint32_t>(dh1.identifiers().msid());
    const auto primary = static_cast<std::uint32_t>(dh1.primary_master_session_id());
    HVLLogging::LogInfo(Log() << "DH1 valid: master session " << msid << ", primary " << primary << ", container time "
                              << header.timestamp);
    times.Step("verify");
    if (const auto refusal = JudgeMasterSession(msid, header.timestamp, options_.acceptAhead); !refusal.empty()) {
        HVLLogging::LogError(Log() << "DH1 rejected: " << refusal);
        return;
    }
    if (!JudgeMasterSession(msid, header.timestamp, false).empty()) {  // taken only as an agreement ahead
        HVLLogging::LogInfo(Log() << "DH1 ahead: master session " << msid << " agreed in the last week of "
                                  << msid - 1);
    }

    // 2. With a primary, the vehicle proves it holds the secret agreed for it earlier.
    if (primary != 0 && !VerifyPrimaryMacTag(primary, dh1.key_confirmation_mac_tag())) return;
    if (primary != 0) times.Step("primary tag");

    const bool misbehave = Misbehave();
    if (misbehave && options_.misbehaviour.noAnswer) {
        HVLLogging::LogWarning(Log() << "misbehaving: DH1 not answered");
        return;
    }

    // 3. Our half of the Diffie-Hellman exchange, in memory: the one-time private key is
    // never stored, and the SMS with its MAC key is stored once, below, before DH2 leaves.
    const std::string& peerKey = dh1.ephemeral_public_key();
    std::string error;
    const auto agreed = AgreeX25519(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(peerKey.data()), peerKey.size()), error);
    if (!agreed) {
        HVLLogging::LogError(Log() << "DH1 rejected: vehicle public key refused: " << error);
        return;
    }
    times.Step("agree");

    // 4. DH2: chosen algorithms, our public key, the echoed DH1 time and our MAC tag.
    const auto macKey = DeriveMacKey(agreed->sharedSecret, msid);
    auto tag = ComputeMacTag(macKey, MacData(DhMessage::eDh2, options_.brokerHost, options_.vehicle, msid));
    if (tag.empty()) {
        HVLLogging::LogError(Log() << "DH1 not answered: MAC tag computation failed");
        return;
    }
    const auto& bad = options_.misbehaviour;
    if (misbehave && bad.wrongMac) {
        tag[0] ^= 0xFF;
        HVLLogging::LogWarning(Log() << "misbehaving: wrong MAC tag");
    }
    proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1 dh2;
    auto* identifiers = dh2.mutable_identifiers();
    identifiers->set_msid(static_cast<std::int32_t>(misbehave && bad.wrongMsid ? msid + 1 : msid));
    identifiers->mutable_sender_domain()->set_domain_backend(
        proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1::ENDPOINTDOMAINBACKEND_DEFAULT);
    identifiers->mutable_recipient_domain()->set_domain_vehicle(
        proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1::ENDPOINTDOMAINVEHICLE_DEFAULT);
    dh2.set_capabilities_auth(proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1::HMAC_SHA256);
    dh2.set_capabilities_auth_conf(proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1::AES256_GCM);
    dh2.set_ephemeral_public_key(std::string(agreed->ownPublicKey.begin(), agreed->ownPublicKey.end()));
    dh2.set_key_confirmation_mac_tag(std::string(tag.begin(), tag.end()));
    dh2.set_key_agreement_timestamp(
        DateTime(misbehave && bad.wrongTimestamp ? header.timestamp + 1 : header.timestamp));
    if (misbehave && (bad.wrongMsid || bad.wrongTimestamp))
        HVLLogging::LogWarning(Log() << "misbehaving: wrong DH2 fields");

    times.Step("tag");
    // The vehicle may confirm the secret as soon as DH2 arrives: it must be durable first.
    if (!StoreSessionKeys(*store_, SmsName(msid), agreed->sharedSecret, MacKeyName(msid), macKey)) {
        HVLLogging::LogError(Log() << "DH1 not answered: the agreed secret cannot be stored");
        return;
    }
    HVLLogging::LogInfo(Log() << "SMS of master session " << msid << " agreed, waiting for DH3");
    times.Step("store");
    const std::string serialized = dh2.SerializeAsString();
    kapsa::AuxiliaryData dh2Header;
    dh2Header.timestamp = Now();
    auto signedDh2 = encoder_->encode(std::vector<unsigned char>(serialized.begin(), serialized.end()), dh2Header);
    if (signedDh2.isError()) {
        HVLLogging::LogError(Log() << "DH2 not sent: signing failed: " << ErrorText(signedDh2));
        return;
    }
    times.Step("sign");
    std::vector<unsigned char> message = signedDh2.takeObject();
    if (misbehave && bad.garbage) {
        message.assign({'n', 'o', 't', ' ', 'a', ' ', 'c', 'o', 'n', 't', 'a', 'i', 'n', 'e', 'r'});
        HVLLogging::LogWarning(Log() << "misbehaving: garbage instead of DH2");
    }
    if (!Publish(kDh2Topic, message, kDh2Type)) {
        HVLLogging::LogError(Log() << "DH2 of master session " << msid << " not sent");
        return;
    }
    times.Step("publish");
    HVLLogging::LogInfo(Log() << "DH2 published for master session " << msid << "; DH1 steps: " << times.Summary());
}

bool BackendSimulator::VerifyPrimaryMacTag(std::uint32_t primary, const std::string& tag) {
    const auto expected = ComputeMacTag(*provider_, *store_, MacKeyName(primary),
                                        MacData(DhMessage::eDh1, options_.brokerHost, options_.vehicle, primary));
    if (expected.empty()) {
        HVLLogging::LogError(Log() << "DH1 rejected: no agreed secret for primary master session " << primary);
        return false;
    }
    if (!TagsMatch(expected, tag)) {
        HVLLogging::LogError(Log() << "DH1 rejected: MAC tag under primary master session " << primary
                                   << " does not match (received " << Hex(tag) << ")");
        return false;
    }
    HVLLogging::LogInfo(Log() << "DH1 MAC tag verified under primary master session " << primary);
    return true;
}

void BackendSimulator::HandleDh3(const std::vector<unsigned char>& payload) {
    StepTimes times;
    proto::XOLACOE2EKeyAndCapabilityAgreementDH3V1 dh3;
    if (!dh3.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !dh3.has_identifiers()) {
        HVLLogging::LogError(Log() << "DH3 rejected: payload is not a DH3 message");
        return;
    }
    const auto msid = static_cast<std::uint32_t>(dh3.identifiers().msid());
    const auto expected = ComputeMacTag(*provider_, *store_, MacKeyName(msid),
                                        MacData(DhMessage::eDh3, options_.brokerHost, options_.vehicle, msid));
    if (!TagsMatch(expected, dh3.key_confirmation_mac_tag())) {
        HVLLogging::LogError(Log() << "DH3 rejected: MAC tag of master session " << msid << " does not match");
        return;
    }
    times.Step("verify");
    HVLLogging::LogInfo(Log() << "DH3 verified: master session " << msid << " confirmed for vehicle "
                              << options_.vehicle.vin << "; DH3 steps: " << times.Summary());
}

std::optional<Dh0Kind> ParseDh0Kind(const std::string& text) {
    for (const auto& entry : kDh0KindNames) {
        if (text == entry.name) return entry.value;
    }
    return std::nullopt;
}

const char* Dh0KindName(Dh0Kind kind) { return hvl_logging::NameOf(kind, kDh0KindNames, "valid"); }

void BackendSimulator::PublishDh0() {
    // A DH0 that could not leave keeps its place in the sequence for the next request; a copy
    // asked for before any valid DH0 was sent uses its place up.
    const Dh0Kind kind =
        dh0Published_ < options_.dh0Sequence.size() ? options_.dh0Sequence[dh0Published_] : Dh0Kind::kValid;
    if (kind == Dh0Kind::kCopy) {
        if (lastValidDh0_.empty()) {
            HVLLogging::LogError(Log() << "DH0 not sent: no valid DH0 to copy yet");
            ++dh0Published_;
            return;
        }
        if (!Publish(kDh0Topic, lastValidDh0_, kDh0Type)) {
            HVLLogging::LogError(Log() << "DH0 (copy) not sent");
            return;
        }
        ++dh0Published_;
        HVLLogging::LogInfo(Log() << "DH0 published again (copy)");
        return;
    }
    // An hour lies beyond the vehicle's default jitter (120 s) and freshness (300 s).
    constexpr std::int64_t kHour = 3600;
    kapsa::AuxiliaryData header;
    header.timestamp =
        options_.dh0Time.value_or(Now()) + (kind == Dh0Kind::kStale ? -kHour : (kind == Dh0Kind::kFuture ? kHour : 0));
    auto container = encoder_->encode({}, header);
    if (container.isError()) {
        HVLLogging::LogError(Log() << "DH0 not sent: signing failed: " << ErrorText(container));
        return;
    }
    std::vector<unsigned char> bytes = container.takeObject();
    if (kind == Dh0Kind::kForged && !bytes.empty()) bytes.back() ^= 0x01;  // the last byte belongs to the signature
    if (!Publish(kDh0Topic, bytes, kDh0Type)) {
        HVLLogging::LogError(Log() << "DH0 (" << Dh0KindName(kind) << ") not sent");
        return;
    }
    ++dh0Published_;
    if (kind == Dh0Kind::kValid) lastValidDh0_ = bytes;
    HVLLogging::LogInfo(Log() << "DH0 published with time " << header.timestamp << " (" << Dh0KindName(kind) << ")");
}

// Counts DH1 answers; true while the configured number of misbehaving answers lasts.
bool BackendSimulator::Misbehave() {
    ++misbehaved_;
    return options_.misbehaviour.times < 0 || misbehaved_ <= options_.misbehaviour.times;
}

// Called with handling_ held. The broker's acknowledgement comes later (publishDone).
bool BackendSimulator::Publish(const std::string& oid, const std::vector<unsigned char>& payload,
                               const std::string& type) {
    if (!client_) {
        HVLLogging::LogError(Log() << "publish on " << oid << " refused: no broker connection");
        return false;
    }
    const auto result = client_->Publish(options_.broker.topicPrefix + oid, payload, type, 0, true, oid);
    if (result.status != zeo_connector::PubSubReqStatus::eSuccess) {
        HVLLogging::LogError(Log() << "publish on " << oid << " refused, status " << static_cast<int>(result.status));
        return false;
    }
    return true;
}

std::string BackendSimulator::SmsName(std::uint32_t masterSessionId) const {
    return options_.vehicle.vin + "_sms_" + std::to_string(masterSessionId);
}

std::string BackendSimulator::MacKeyName(std::uint32_t masterSessionId) const {
    return options_.vehicle.vin + "_mac_" + std::to_string(masterSessionId);
}

}  // namespace backend_sim

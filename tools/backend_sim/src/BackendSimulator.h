#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KeyConfirmation.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "dornek/sec/kapsa/SignedContainer.h"
#include "oska_ports/RetryBackoff.h"
#include "zeo_connector/MqttClient.h"
#include "zeo_connector/ZeoConnectorSettings.h"

namespace backend_sim {

// Ways to answer wrongly, for tests of the vehicle's failure paths.
struct Misbehaviour {
    bool noAnswer = false;        // do not answer DH1
    bool wrongMac = false;        // DH2 carries a MAC tag that does not match
    bool wrongTimestamp = false;  // DH2 echoes the DH1 time plus one second
    bool wrongMsid = false;       // DH2 names the next master session
    bool garbage = false;         // DH2 payload is not a container at all
    int times = -1;               // how many DH1 answers misbehave; -1: all of them
};

// What a DH0 on request is: signed now (or at --dh0-time), an hour before or after that, with
// a signature that does not verify, or the last valid DH0 again byte for byte.
enum class Dh0Kind { kValid, kStale, kFuture, kForged, kCopy };

// "valid", "stale", "future", "forged", "copy"; empty for any other text.
std::optional<Dh0Kind> ParseDh0Kind(const std::string& text);
const char* Dh0KindName(Dh0Kind kind);

// How this instance meets the broker. Several instances with one share group split the DH1s
// and DH3s between them; a session that outlives the connection (expiry above 0, clean start
// off) keeps the messages published while the instance is away.
struct BrokerSession {
    std::string clientId;    // stable across restarts when the session is kept; empty: from the pid
    std::string shareGroup;  // empty: every instance gets every message
    zeo_connector::MqttSession session;
    std::chrono::milliseconds reconnectFirst{1000};  // the first reconnect waits up to this
    std::chrono::milliseconds reconnectCap{30000};   // and later ones up to this
};

struct Options {
    zeo_connector::ZeoConnectorSettings broker;  // URL, TLS files, credentials, topic prefix
    BrokerSession session;
    std::string brokerHost;                // host name the vehicle binds into its MAC tags
    std::filesystem::path stateDir;        // the simulator's own trust store of agreed secrets
    std::filesystem::path credentialsDir;  // agent.key.pem, agent.chain.pem, root.cert.pem
    VehicleIdentity vehicle;
    Misbehaviour misbehaviour;
    std::optional<std::int64_t> dh0Time;  // container time of DH0 (seconds); default: now
    std::vector<Dh0Kind> dh0Sequence;     // the kinds of the first DH0s, in order; valid after them
    bool acceptAhead = false;             // a DH1 for the next master session in the current one's last week
};

// The backend peer of the key agreement. Messages are handled one by one on the MQTT thread
// as they arrive; the thread that calls `Run` publishes DH0s on request. Every step is logged.
class BackendSimulator {
public:
    static std::unique_ptr<BackendSimulator> Create(Options options, std::string& error);
    ~BackendSimulator();

    // Until `stop` is set, publishes a DH0 whenever `dh0Requested` is set and connects again
    // after a lost connection; messages are answered meanwhile on the MQTT thread.
    void Run(const std::atomic<bool>& stop, std::atomic<bool>& dh0Requested);

private:
    explicit BackendSimulator(Options options);
    [[nodiscard]] bool Setup(std::string& error);
    // A new client for the broker, asked to connect; its handlers subscribe once it is in.
    [[nodiscard]] bool StartClient(std::string& error);
    void OnConnectionState(std::uint64_t generation, zeo_connector::PubSubConnectionState state);
    void OnSubscribed(std::uint64_t generation, const std::string& topic, bool granted);
    void Reconnect();
    void Receive(const std::string& topic, const std::vector<unsigned char>& payload);
    void HandleDh1(const std::vector<unsigned char>& container);
    void HandleDh3(const std::vector<unsigned char>& payload);
    void PublishDh0();
    [[nodiscard]] bool VerifyPrimaryMacTag(std::uint32_t primary, const std::string& tag);
    bool Misbehave();
    // False (with the reason logged) when the publish did not leave for the broker.
    [[nodiscard]] bool Publish(const std::string& oid, const std::vector<unsigned char>& payload,
                               const std::string& type);
    std::string Filter(const char* oid) const;
    std::string SmsName(std::uint32_t masterSessionId) const;
    std::string MacKeyName(std::uint32_t masterSessionId) const;

    Options options_;
    std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider> provider_;
    std::shared_ptr<dornek::sec::crypto::ITrustStore> store_;
    std::shared_ptr<dornek::sec::kapsa::ICertificateChainEncoder> encoder_;
    std::shared_ptr<dornek::sec::kapsa::ICertificateChainDecoder> decoder_;
    std::mutex handling_;  // one message or DH0 at a time: MQTT thread and `Run`; guards client_
    std::unique_ptr<zeo_connector::MqttClient> client_;
    std::string clientId_;
    std::uint64_t generation_ = 0;    // of client_; handlers of an older client change nothing
    std::atomic<int> granted_{0};     // subscriptions of the current connection granted
    std::atomic<bool> ready_{false};  // both subscriptions stand on the current connection
    std::atomic<bool> lost_{false};   // the current connection ended or a subscription was refused
    // When to connect again: the service's full-jitter policy, so that backend instances cut
    // off by one broker restart do not all come back in the same instant. Guarded by handling_.
    oska::session_handler::RetryBackoff backoff_;
    int misbehaved_ = 0;
    std::size_t dh0Published_ = 0;
    std::vector<unsigned char> lastValidDh0_;
};

}  // namespace backend_sim

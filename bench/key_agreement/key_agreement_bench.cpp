// One complete key agreement through a real mosquitto broker (DH1 built and published until
// the broker acknowledged DH3), held against the floors it is made of, measured in the same
// run: X25519 key pair and derivation, ECDSA P-256 sign and verify, CMS signature and CMS
// verification with the certificate chain, KBKDF, HMAC, one durable SQLite commit, one QoS 1
// publish until its PUBACK and one request-to-reply exchange between two clients. The floors
// run first; the agreement reports their sum and its own multiple of it. Each floor also
// reports `wall_us` and `cpu_us` (this process's CPU) for bench/service_cycle, as does
// the service cycle's floor work run at the cycle's pace (CycleWorkEveryTwoSeconds).
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "BrokerTestLoop.h"
#include "aralog/HVLLoggingAralogImpl.h"
#include "dornek/sec/crypto/OpenSslHandles.h"
#include "hvl_logging/HVLLogging.h"
#include "messages/MessageFactory.h"
#include "oska_bench/BenchSupport.h"
#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/OskaKeyAgreementIf.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/SessionCryptoIf.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/TempDir.h"
#include "service/PubSubCommunicatorFactory.h"
#include "session_crypto/SessionCrypto.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "zeo_connector/MqttClient.h"
#include "zeo_connector/TransactionTypeGate.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oska::session_handler::Dh0Refusal;
using oska::session_handler::MessageFactoryIf;
using oska::session_handler::OskaReturnCodes;
using oska::session_handler::TimeStamp;
using oska_bench::ProcessCpuSeconds;
using oska_bench::Require;

// Mean wall seconds per iteration of each floor's latest run.
std::map<std::string, double>& Floors() {
    static std::map<std::string, double> floors;
    return floors;
}

// Times each iteration by hand (wall clock: fsync and the network are the point) and keeps
// the mean for the agreement's comparison; the process's CPU time per iteration goes to
// the `cpu_us` counter.
template <typename Body>
void TimeFloor(benchmark::State& state, const std::string& name, Body&& body) {
    double total = 0;
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
    }
    if (state.iterations() == 0) return;
    const auto n = static_cast<double>(state.iterations());
    Floors()[name] = total / n;
    state.counters["wall_us"] = total / n * 1e6;
    state.counters["cpu_us"] = (ProcessCpuSeconds() - cpuStart) / n * 1e6;
}

using Pkey = dornek::sec::crypto::EvpPkeyPtr;

void DeriveX25519(EVP_PKEY* own, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    unsigned char secret[32];
    size_t length = sizeof(secret);
    Require(ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                EVP_PKEY_derive(ctx, secret, &length) == 1,
            "X25519 derive");
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_cleanse(secret, sizeof(secret));
}

void BM_FloorX25519KeyPairAndDerive(benchmark::State& state) {
    const Pkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    TimeFloor(state, "x25519", [&] {
        const Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        DeriveX25519(own.get(), peer.get());
    });
}
BENCHMARK(BM_FloorX25519KeyPairAndDerive)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The derivation alone: what the vehicle does with DH2 (its key pair was made before DH1).
void BM_FloorX25519Derive(benchmark::State& state) {
    const Pkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    const Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    TimeFloor(state, "x25519_derive", [&] { DeriveX25519(own.get(), peer.get()); });
}
BENCHMARK(BM_FloorX25519Derive)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FloorEcdsaP256SignAndVerify(benchmark::State& state) {
    const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const std::vector<unsigned char> message(256, 0x5a);  // about a DH message
    TimeFloor(state, "ecdsa", [&] {
        unsigned char signature[80];
        size_t length = sizeof(signature);
        EVP_MD_CTX* sign = EVP_MD_CTX_new();
        Require(EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestSign(sign, signature, &length, message.data(), message.size()) == 1,
                "ECDSA sign");
        EVP_MD_CTX_free(sign);
        EVP_MD_CTX* verify = EVP_MD_CTX_new();
        Require(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(verify, signature, length, message.data(), message.size()) == 1,
                "ECDSA verify");
        EVP_MD_CTX_free(verify);
    });
}
BENCHMARK(BM_FloorEcdsaP256SignAndVerify)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A MAC key as the agreement derives it: KBKDF in counter mode with HMAC-SHA256.
class MacKeyDerivation {
public:
    MacKeyDerivation() : kdf_(EVP_KDF_fetch(nullptr, "KBKDF", nullptr)) { Require(kdf_ != nullptr, "KBKDF fetch"); }
    ~MacKeyDerivation() { EVP_KDF_free(kdf_); }
    MacKeyDerivation(const MacKeyDerivation&) = delete;
    MacKeyDerivation& operator=(const MacKeyDerivation&) = delete;

    void Derive() {
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode_, 0),
                                     OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac_, 0),
                                     OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_, 0),
                                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_, sizeof(key_)),
                                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label_, sizeof(label_) - 1),
                                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, context_, sizeof(context_)),
                                     OSSL_PARAM_construct_end()};
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf_);
        unsigned char out[32];
        Require(ctx && EVP_KDF_derive(ctx, out, sizeof(out), params) == 1, "KBKDF derive");
        EVP_KDF_CTX_free(ctx);
        OPENSSL_cleanse(out, sizeof(out));
    }

private:
    EVP_KDF* kdf_;
    unsigned char key_[32] = {1};
    char label_[13] = "OSKA MAC key";
    unsigned char context_[16] = {2};
    char mac_[5] = "HMAC";
    char digest_[7] = "SHA256";
    char mode_[8] = "counter";
};

void BM_FloorKbkdfHmacSha256(benchmark::State& state) {
    MacKeyDerivation derivation;
    TimeFloor(state, "kbkdf", [&] { derivation.Derive(); });
}
BENCHMARK(BM_FloorKbkdfHmacSha256)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A key-confirmation tag: HMAC-SHA256 over about a tag's input.
void ComputeTag() {
    static const unsigned char key[32] = {3};
    static const std::vector<unsigned char> data(128, 0x33);
    unsigned char tag[32];
    size_t length = 0;
    Require(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, sizeof(key), data.data(), data.size(), tag,
                      sizeof(tag), &length) != nullptr,
            "HMAC");
}

void BM_FloorHmacSha256(benchmark::State& state) {
    TimeFloor(state, "hmac", [] { ComputeTag(); });
}
BENCHMARK(BM_FloorHmacSha256)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A test PKI from oska-provision, made once for every floor that needs it.
const std::filesystem::path& FloorPki() {
    static oska_test::TempDir dir;
    static const std::filesystem::path pki = [] {
        auto out = dir.Path() / "pki";
        Require(
            std::system(
                (std::string(OSKA_PROVISION_TOOL_PATH) + " --out " + out.string() + " >/dev/null 2>&1").c_str()) == 0,
            "provisioning");
        return out;
    }();
    return pki;
}

using Bio = dornek::sec::crypto::BioPtr;

// The ECU's key and chain and the product root, as the signed containers use them.
struct CmsMaterial {
    CmsMaterial() {
        const auto zeph = FloorPki() / "zeph";
        Bio keyFile(BIO_new_file((zeph / "ECU_BASE_CERT.key.pem").c_str(), "r"));
        key.reset(keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr) : nullptr);
        Bio chainFile(BIO_new_file((zeph / "ECU_BASE_CERT.chain.pem").c_str(), "r"));
        signer = chainFile ? PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr) : nullptr;
        issuers.reset(sk_X509_new_null());
        while (chainFile) {
            X509* cert = PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr);
            if (cert == nullptr) break;
            sk_X509_push(issuers.get(), cert);
        }
        ERR_clear_error();
        Bio rootFile(BIO_new_file((zeph / "PRODUCT_PKI_ROOT_CERT.cert.pem").c_str(), "r"));
        X509* root = rootFile ? PEM_read_bio_X509(rootFile.get(), nullptr, nullptr, nullptr) : nullptr;
        store = X509_STORE_new();
        Require(key && signer && root && store && X509_STORE_add_cert(store, root) == 1, "CMS material");
        X509_free(root);
    }
    ~CmsMaterial() {
        X509_STORE_free(store);
        X509_free(signer);
    }
    CmsMaterial(const CmsMaterial&) = delete;
    CmsMaterial& operator=(const CmsMaterial&) = delete;

    std::vector<unsigned char> Sign(const std::vector<unsigned char>& payload) const {
        Bio in(BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size())));
        const dornek::sec::crypto::CmsPtr cms(CMS_sign(signer, key.get(), issuers.get(), in.get(), CMS_BINARY));
        Require(cms != nullptr, "CMS sign");
        unsigned char* der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms.get(), &der);
        Require(length > 0, "CMS encode");
        std::vector<unsigned char> encoded(der, der + length);
        OPENSSL_free(der);
        return encoded;
    }

    void Verify(const std::vector<unsigned char>& container) const {
        const unsigned char* cursor = container.data();
        const dornek::sec::crypto::CmsPtr cms(
            d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(container.size())));
        Bio out(BIO_new(BIO_s_mem()));
        Require(cms && CMS_verify(cms.get(), nullptr, store, nullptr, out.get(), CMS_BINARY) == 1, "CMS verify");
    }

    Pkey key;
    X509* signer = nullptr;
    dornek::sec::crypto::X509StackPtr issuers;  // the chain above the signer
    X509_STORE* store = nullptr;
};

const std::vector<unsigned char> kDhPayload(200, 0x5a);  // about a DH2 message

void BM_FloorCmsSign(benchmark::State& state) {
    const CmsMaterial material;
    TimeFloor(state, "cms_sign", [&] { benchmark::DoNotOptimize(material.Sign(kDhPayload)); });
}
BENCHMARK(BM_FloorCmsSign)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Signature and chain up to the root, as every received DH0 and DH2 needs.
void BM_FloorCmsVerify(benchmark::State& state) {
    const CmsMaterial material;
    const auto container = material.Sign(kDhPayload);
    TimeFloor(state, "cms_verify", [&] { material.Verify(container); });
}
BENCHMARK(BM_FloorCmsVerify)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One committed transaction as the trust store writes it: WAL, synchronous=FULL.
class DurableTable {
public:
    explicit DurableTable(const std::filesystem::path& file) {
        Require(sqlite3_open(file.c_str(), &db_) == SQLITE_OK, "sqlite open");
        Require(sqlite3_exec(db_,
                             "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                             "CREATE TABLE items(id INTEGER PRIMARY KEY, value BLOB);",
                             nullptr, nullptr, nullptr) == SQLITE_OK,
                "sqlite setup");
        Require(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO items(id, value) VALUES(?, ?)", -1, &insert_,
                                   nullptr) == SQLITE_OK,
                "sqlite prepare");
    }
    ~DurableTable() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    DurableTable(const DurableTable&) = delete;
    DurableTable& operator=(const DurableTable&) = delete;

    void Commit() {
        Require(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
        sqlite3_bind_int(insert_, 1, id_++ % 64);
        sqlite3_bind_blob(insert_, 2, value_.data(), static_cast<int>(value_.size()), SQLITE_STATIC);
        Require(sqlite3_step(insert_) == SQLITE_DONE, "insert");
        sqlite3_reset(insert_);
        Require(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    const std::vector<unsigned char> value_ = std::vector<unsigned char>(96, 0x44);
    int id_ = 0;
};

void BM_FloorSqliteDurableCommit(benchmark::State& state) {
    oska_test::TempDir dir;
    DurableTable table(dir.Path() / "floor.db");
    TimeFloor(state, "sqlite", [&] { table.Commit(); });
}
BENCHMARK(BM_FloorSqliteDurableCommit)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A client of the broker that can wait for its connection and for each PUBACK.
class AckedClient {
public:
    AckedClient(const zeo_connector::ZeoConnectorSettings& settings, const std::string& clientId) {
        zeo_connector::MqttClient::Handlers handlers;
        handlers.connectionState = [this](zeo_connector::PubSubConnectionState now) {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = now == zeo_connector::PubSubConnectionState::eConnected;
            changed_.notify_all();
        };
        handlers.publishDone = [this](std::uint16_t, const std::string&, bool ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            acks_ += ok ? 1 : 0;
            changed_.notify_all();
        };
        std::string error;
        client_ = zeo_connector::MqttClient::Create(settings, clientId, handlers, error);
        Require(client_ != nullptr, "MQTT client");
    }
    AckedClient(const AckedClient&) = delete;
    AckedClient& operator=(const AckedClient&) = delete;

    void Connect() {
        Require(client_->Connect(), "MQTT connect request");
        std::unique_lock<std::mutex> lock(mutex_);
        Require(changed_.wait_for(lock, 5s, [&] { return connected_; }), "CONNACK");
    }

    void PublishUntilAcked() {
        static const std::vector<unsigned char> payload(512, 0x55);  // about a signed DH container
        std::unique_lock<std::mutex> lock(mutex_);
        const int before = acks_;
        Require(client_->Publish("XOLA-OskaKeyEst-8124.CODH1", payload, "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1", 0,
                                 true, "")
                        .status == zeo_connector::PubSubReqStatus::eSuccess,
                "publish");
        Require(changed_.wait_for(lock, 5s, [&] { return acks_ > before; }), "PUBACK");
    }

    void Stop() { client_->Stop(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    int acks_ = 0;
    std::unique_ptr<zeo_connector::MqttClient> client_;
};

// A QoS 1 publish until its PUBACK, through the same kind of broker as the agreement.
void BM_FloorBrokerPublishRoundTrip(benchmark::State& state) {
    oska_test::TempDir dir;
    oska_test::MosquittoBroker broker{oska_test::MosquittoBroker::Options{dir.Path(), "", ""}};
    zeo_connector::ZeoConnectorSettings settings;
    settings.brokerUrl = broker.Url();
    AckedClient client(settings, "floor-bench");
    client.Connect();
    TimeFloor(state, "broker", [&] { client.PublishUntilAcked(); });
    client.Stop();
}
BENCHMARK(BM_FloorBrokerPublishRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A connection as each agreement and each wait for DH0 makes one: the client and its
// network thread made, CONNECT until CONNACK, then DISCONNECT, the socket closed and the
// thread joined.
void BM_FloorBrokerConnection(benchmark::State& state) {
    oska_test::TempDir dir;
    oska_test::MosquittoBroker broker{oska_test::MosquittoBroker::Options{dir.Path(), "", ""}};
    zeo_connector::ZeoConnectorSettings settings;
    settings.brokerUrl = broker.Url();
    int connection = 0;
    TimeFloor(state, "connection", [&] {
        AckedClient client(settings, "floor-connection-" + std::to_string(connection++));
        client.Connect();
        client.Stop();
    });
}
BENCHMARK(BM_FloorBrokerConnection)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A request through the broker to a peer that answers at once, until the answer is back:
// the shape of DH1 to DH2, without the work on either side.
void BM_FloorBrokerRequestReply(benchmark::State& state) {
    oska_test::TempDir dir;
    oska_test::MosquittoBroker broker{oska_test::MosquittoBroker::Options{dir.Path(), "", ""}};
    zeo_connector::ZeoConnectorSettings settings;
    settings.brokerUrl = broker.Url();
    std::string error;
    std::unique_ptr<zeo_connector::MqttClient> responder;
    zeo_connector::MqttClient::Handlers answer;
    answer.message = [&](const std::string&, const std::vector<unsigned char>& payload, const std::string&) {
        // A reply that cannot be sent shows as the "reply" time-out of the requester.
        static_cast<void>(responder->Publish("floor/reply", payload, "", 0, true, ""));
    };
    responder = zeo_connector::MqttClient::Create(settings, "floor-responder", answer, error);
    std::mutex mutex;
    std::condition_variable replied;
    int replies = 0;
    zeo_connector::MqttClient::Handlers ask;
    ask.message = [&](const std::string&, const std::vector<unsigned char>&, const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++replies;
        replied.notify_all();
    };
    auto requester = zeo_connector::MqttClient::Create(settings, "floor-requester", ask, error);
    Require(responder && requester, "MQTT clients");
    Require(responder->Connect() && requester->Connect(), "MQTT connect request");
    Require(oska_test::WaitUntil([&] { return responder->Connected() && requester->Connected(); }, 5s), "MQTT connect");
    Require(responder->Subscribe("floor/request", true, "").status == zeo_connector::PubSubReqStatus::eSuccess &&
                requester->Subscribe("floor/reply", true, "").status == zeo_connector::PubSubReqStatus::eSuccess,
            "subscribe");
    std::this_thread::sleep_for(200ms);  // both subscriptions in place at the broker
    const std::vector<unsigned char> payload(512, 0x55);
    TimeFloor(state, "request_reply", [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const int before = replies;
        Require(requester->Publish("floor/request", payload, "", 0, true, "").status ==
                    zeo_connector::PubSubReqStatus::eSuccess,
                "publish");
        Require(replied.wait_for(lock, 5s, [&] { return replies > before; }), "reply");
    });
    requester->Stop();
    responder->Stop();
}
BENCHMARK(BM_FloorBrokerRequestReply)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floors of one DH0-driven cycle of the service, each run once, in the cycle's order,
// one cycle every two seconds as the service meets them: two connections, four publishes
// until PUBACK, two CMS verifications, one CMS signature, an X25519 key pair and
// derivation, KBKDF, two HMACs and three durable commits. The sum of the hot floors above
// is the same work repeated thousands of times with warm caches; this is what that work
// costs this machine when it comes once after a pause. Not a floor of any goal: it tells
// how much of the service's distance from the floors is the machine's and how much its own.
void BM_CycleWorkEveryTwoSeconds(benchmark::State& state) {
    oska_test::TempDir dir;
    oska_test::MosquittoBroker broker{oska_test::MosquittoBroker::Options{dir.Path(), "", ""}};
    zeo_connector::ZeoConnectorSettings settings;
    settings.brokerUrl = broker.Url();
    const CmsMaterial material;
    const auto container = material.Sign(kDhPayload);
    const Pkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    MacKeyDerivation derivation;
    DurableTable table(dir.Path() / "cycle.db");
    int cycle = 0;
    const auto work = [&] {
        material.Verify(container);  // DH0
        table.Commit();              // the wipe
        AckedClient agreement(settings, "cycle-agreement-" + std::to_string(cycle));
        agreement.Connect();
        agreement.PublishUntilAcked();  // as the subscription to DH2
        const Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        table.Commit();  // the one-time key pair
        benchmark::DoNotOptimize(material.Sign(kDhPayload));
        agreement.PublishUntilAcked();  // DH1
        material.Verify(container);     // DH2
        DeriveX25519(own.get(), peer.get());
        derivation.Derive();
        ComputeTag();                   // the expected DH2 tag
        ComputeTag();                   // the DH3 tag
        table.Commit();                 // the agreed secret
        agreement.PublishUntilAcked();  // DH3
        agreement.Stop();
        AckedClient waitForDh0(settings, "cycle-wait-" + std::to_string(cycle++));
        waitForDh0.Connect();
        waitForDh0.PublishUntilAcked();  // as the subscription to DH0
        waitForDh0.Stop();
    };
    work();  // first uses (OpenSSL's lazy set-up) as the service has them behind it
    double wall = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(2s);
        const double cpuStart = ProcessCpuSeconds();
        const auto start = Clock::now();
        work();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        cpu += ProcessCpuSeconds() - cpuStart;
        wall += elapsed.count();
        state.SetIterationTime(elapsed.count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["wall_us"] = wall / n * 1e6;
    state.counters["cpu_us"] = cpu / n * 1e6;
}
BENCHMARK(BM_CycleWorkEveryTwoSeconds)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

// The service's message factory, noting when DH1 starts to be built.
class TimedMessageFactory final : public MessageFactoryIf {
public:
    explicit TimedMessageFactory(std::shared_ptr<MessageFactoryIf> inner) : inner_(std::move(inner)) {}
    Clock::time_point dh1Started;

    OskaReturnCodes HandleDH0Message(std::vector<unsigned char> message, TimeStamp authenticTime,
                                     std::chrono::nanoseconds jitter, std::chrono::nanoseconds freshness) override {
        return inner_->HandleDH0Message(std::move(message), authenticTime, jitter, freshness);
    }
    std::optional<Dh0Refusal> LastDh0Refusal() const override { return inner_->LastDh0Refusal(); }
    std::vector<unsigned char> CreateDH1Message(unsigned int masterSessionId, unsigned int primaryMasterSessionId,
                                                TimeStamp timestamp, const std::string& brokerHostname) override {
        dh1Started = Clock::now();
        return inner_->CreateDH1Message(masterSessionId, primaryMasterSessionId, timestamp, brokerHostname);
    }
    OskaReturnCodes HandleDH2Message(unsigned int masterSessionId, std::vector<unsigned char> message,
                                     const std::string& brokerHostname, TimeStamp authenticTime) override {
        return inner_->HandleDH2Message(masterSessionId, std::move(message), brokerHostname, authenticTime);
    }
    std::vector<unsigned char> CreateDH3Message(unsigned int masterSessionId,
                                                const std::string& brokerHostname) const override {
        return inner_->CreateDH3Message(masterSessionId, brokerHostname);
    }

private:
    std::shared_ptr<MessageFactoryIf> inner_;
};

class WallClockIds final : public oska::session_handler::OskaSessionIdProviderIf {
public:
    TimeStamp GetCurrentTime() override {
        return TimeStamp(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()));
    }
};

// Notes when the agreement machine is handed the broker's acknowledgement of DH3 (its
// debug record, the service's own threshold). Records are not echoed while it watches.
class Dh3AckWatch {
public:
    Dh3AckWatch() {
        hvl_logging::HVLLogging::InitLogging("OSKB", hvl_logging::EHVLLogLevel::kDebug);
        hvl_logging::aralog::SetStderrEnabled(false);
        hvl_logging::aralog::SetRecordObserver([this](hvl_logging::EHVLLogLevel, const std::string& text) {
            if (text.find("OskaKeyAgreement: FsmStateWaitForDH3PubAck event=") != std::string::npos) {
                acked.store(Clock::now());
            }
        });
    }
    ~Dh3AckWatch() {
        hvl_logging::aralog::SetRecordObserver(nullptr);
        hvl_logging::aralog::SetStderrEnabled(true);
    }
    Dh3AckWatch(const Dh3AckWatch&) = delete;
    Dh3AckWatch& operator=(const Dh3AckWatch&) = delete;
    std::atomic<Clock::time_point> acked{};
};

// Each iteration is the next master session, carrying the previous one as primary (so the
// DH1 carries a MAC tag), against the backend simulator as its own process. The time runs
// from building DH1 until the DH3 PUBACK reaches the machine; `until_report_ms` adds the
// machine's end (its connector's disconnect) until the parent has the report.
void BM_KeyAgreementThroughBroker(benchmark::State& state) {
    Dh3AckWatch watch;
    oska_test::TempDir dir;
    const auto pki = dir.Path() / "pki";
    Require(std::system(
                (std::string(OSKA_PROVISION_TOOL_PATH) + " --out " + pki.string() + " >/dev/null 2>&1").c_str()) == 0,
            "provisioning");
    std::filesystem::create_directories(dir.Path() / "vehicle");
    std::filesystem::create_directories(dir.Path() / "backend");
    oska_test::MosquittoBroker broker{oska_test::MosquittoBroker::Options{dir.Path(), "", ""}};
    const dornek::sec::crypto::CryptoSettings crypto{dir.Path() / "vehicle", {}, {}, pki / "zeph"};
    zeo_connector::ZeoConnectorSettings brokerSettings;
    brokerSettings.brokerUrl = broker.Url();
    const auto communicators = std::make_shared<oska::session_handler::PubSubCommunicatorFactory>(
        brokerSettings,
        std::make_shared<zeo_connector::TransactionTypeGate>(zeo_connector::TransactionTypeGateSettings{}));

    oska_test::ChildProcess::Options options;
    options.program = OSKA_BACKEND_SIM_PATH;
    options.args = {"--credentials", (pki / "backend").string(), "--state", (dir.Path() / "backend").string()};
    options.env = {
        {"OSKA_BROKER_URL", broker.Url()}, {"OSKA_STATE_DIR", ""}, {"OSKA_ZEPH_DIR", ""}, {"OSKA_LOG_LEVEL", "info"}};
    options.logFile = dir.Path() / "backend-sim.log";
    oska_test::ChildProcess simulator(options);
    Require(simulator.WaitForLog("ready for vehicle", 10s), "backend simulator start");

    auto dispatcher = std::make_shared<oska_test::JumpClockDispatcher>();
    auto ticker = std::make_shared<oska_test::Ticker>();
    auto parent = std::make_shared<oska_test::RecordingParent>();
    parent->Attach(dispatcher);
    ticker->Begin(dispatcher);
    auto ids = std::make_shared<WallClockIds>();
    auto sessionCrypto = std::make_shared<oska::session_handler::SessionCrypto>("OSKA", crypto);
    auto messages = std::make_shared<TimedMessageFactory>(
        std::make_shared<oska::session_handler::MessageFactory>(sessionCrypto, crypto));

    // Far from the clock's master sessions: each iteration names the next id, which the
    // simulator would otherwise judge as an agreement ahead and refuse.
    std::uint32_t msid = ids->GetCurrentTime().GetMasterSessionId() + 1000;
    std::uint32_t primary = 0;
    double untilReport = 0;
    auto agree = [&]() -> double {
        watch.acked.store(Clock::time_point{});
        const auto before = parent->deliveries.size();
        auto agreement =
            oska::session_handler::OskaKeyAgreementFactory().Create(sessionCrypto, ids, communicators, messages);
        Require(agreement->Start(dispatcher, parent, 3, msid, primary), "agreement start");
        const auto end = Clock::now() + 15s;
        while (parent->deliveries.size() == before) {
            Require(Clock::now() < end, "agreement time-out");
            Require(dispatcher->DispatchStep(), "loop ended");
        }
        const std::chrono::duration<double> reported = Clock::now() - messages->dh1Started;
        Require(parent->deliveries.back().eventInfo == 0, "agreement failed");
        const auto acked = watch.acked.load();
        Require(acked > messages->dh1Started, "no DH3 acknowledgement seen");
        primary = msid++;
        untilReport += reported.count();
        return std::chrono::duration<double>(acked - messages->dh1Started).count();
    };

    agree();  // warm-up: the first agreement has no primary and opens the trust store
    untilReport = 0;
    double total = 0;
    for (auto _ : state) {
        const double seconds = agree();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    Require(simulator.WaitForLog("DH3 verified: master session " + std::to_string(msid - 1), 5s),
            "DH3 verified by the backend");

    double floorSum = 0;
    for (const auto& [name, seconds] : Floors()) {
        state.counters["floor_" + name + "_us"] = seconds * 1e6;
        if (name != "connection") floorSum += seconds;  // timed from DH1, on a connection made already
    }
    const double mean = state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["agreement_us"] = mean * 1e6;
    if (state.iterations() > 0)
        state.counters["until_report_ms"] = untilReport * 1e3 / static_cast<double>(state.iterations());
    state.counters["floor_sum_us"] = floorSum * 1e6;
    if (floorSum > 0) state.counters["ratio"] = mean / floorSum;
}
// Registered last so that the floors of this run are known; a fixed count keeps the
// simulator and broker set-up to one.
BENCHMARK(BM_KeyAgreementThroughBroker)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

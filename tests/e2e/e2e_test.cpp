// The whole service with real processes: mosquitto, the authentic-time simulator, the
// backend simulator and oska-session-service, each scenario on its own temporary state.

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "TrustStore.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/Command.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/Network.h"
#include "oska_test/NotifySocket.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/SoftwareTpm.h"
#include "oska_test/TempDir.h"
#include "oska_test/TlsFiles.h"

namespace {

using namespace std::chrono_literals;
using oska_test::ChildProcess;

constexpr const char* kSmsConfirmed = "OSKA Session Handler: SMS confirmed";
constexpr const char* kWaitingForDh0 = "Waiting for DH0";
constexpr const char* kDh3Verified = "BackendSim: DH3 verified";
constexpr const char* kStopped = "OSKA Session Handler Service STOPPED!";

// Every key the service stored (shared master secrets, MAC keys, session keys, one-time
// private keys), read back white-box through the crypto library itself.
std::vector<std::vector<unsigned char>> StoredKeys(const std::filesystem::path& stateDirectory) {
    using namespace dornek::sec::crypto;
    CryptoSettings settings;
    settings.stateDirectory = stateDirectory;
    auto provider = initCryptoLib(settings).takeObject();
    auto store = provider->createTrustStoreManager().takeObject()->lookupForTrustStore("OSKA").takeObject();
    auto* own = dynamic_cast<TrustStore*>(store.get());
    std::vector<std::vector<unsigned char>> keys;
    for (const auto& item : store->listItems().takeObject()) {
        if (item.kind == TrustStoreItemKind::kRecord) continue;
        const auto kind =
            item.kind == TrustStoreItemKind::kKeyPair ? ItemKind::kKeyPairPrivate : ItemKind::kSymmetricKey;
        auto value = own->LoadItem(kind, item.name);
        if (!value.isError()) keys.emplace_back(value.getObject().begin(), value.getObject().end());
    }
    return keys;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++count;
    return count;
}

// Runs the processes of one scenario on the build's provisioned test PKI (read only).
class World {
public:
    struct Options {
        bool brokerUp = true;
        // Vehicle and backend reach the broker through a bracketed IPv6 literal on ::1.
        bool ipv6Broker = false;
        std::vector<std::string> timeSimArgs;
        std::vector<std::string> backendArgs;
        // The ECU key and the broker client key inside a software TPM: a PKI of its own
        // provisioned into it, and the vehicle on a TLS listener that requires its client
        // certificate (the backend stays on the plain one).
        bool tpmKeys = false;
    };

    explicit World(Options options) : options_(std::move(options)) {
        std::string listeners;
        if (options_.tpmKeys) listeners = ProvisionIntoTpm();
        if (options_.ipv6Broker) {
            const auto port = oska_test::FreeLoopbackPort();
            listeners = "listener " + std::to_string(port) + " ::1\n";
            brokerUrl_ = "mqtt://[::1]:" + std::to_string(port);
        }
        broker_ = std::make_unique<oska_test::MosquittoBroker>(
            oska_test::MosquittoBroker::Options{dir_.Path(), listeners, ""});
        // The TLS listener's certificate names localhost; the backend uses the same host text,
        // which is part of the key-confirmation MAC.
        if (options_.tpmKeys) brokerUrl_ = "mqtt://localhost:" + std::to_string(broker_->Port());
        if (brokerUrl_.empty()) brokerUrl_ = broker_->Url();
        if (vehicleEnvironment_.count("OSKA_BROKER_URL") == 0) vehicleEnvironment_["OSKA_BROKER_URL"] = brokerUrl_;
        if (!options_.brokerUp) broker_->Stop();
        timePort_ = oska_test::FreeLoopbackPort();
        oska_test::WriteFile(dir_ / "ClientConfig.json",
                             R"({"services": {"AuthenticTime": {"serverBaseUri": "http://127.0.0.1:)" +
                                 std::to_string(timePort_) + R"(", "watchdogTimeout": 1000}}})");
        oska_test::WriteFile(dir_ / "phm.ini",
                             "instance-id=oska-session-service\nsupervision-entity-id=1\ncheckpoint-id=1\n"
                             "supervision-cycle=10\nexpected-alive-indications=2\n");
        StartTimeSim();
        // The backend is a broker client like the vehicle; with the broker down it comes
        // later, together with the broker.
        if (options_.brokerUp) StartBackend();
    }

    ~World() {
        service_.reset();
        backend_.reset();
        timeSim_.reset();
    }

    void StartTimeSim() {
        std::vector<std::string> args = {"--port", std::to_string(timePort_)};
        args.insert(args.end(), options_.timeSimArgs.begin(), options_.timeSimArgs.end());
        timeSim_ = std::make_unique<ChildProcess>(
            ChildProcess::Options{OSKA_TIME_SIM_BINARY, args, {}, dir_ / "time-sim.log"});
    }

    void StartBackend() {
        std::vector<std::string> args = {"--credentials", (pki_ / "backend").string(), "--state",
                                         (dir_ / "backend-state").string()};
        args.insert(args.end(), options_.backendArgs.begin(), options_.backendArgs.end());
        backend_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            OSKA_BACKEND_SIM_BINARY, args, {{"OSKA_BROKER_URL", brokerUrl_}}, dir_ / "backend-sim.log"});
        if (!backend_->WaitForLog("BackendSim: ready for vehicle", 20s)) {
            throw std::runtime_error("backend simulator not ready: " + backend_->Log());
        }
    }

    void StartService() {
        notify_ = std::make_unique<oska_test::NotifySocket>(dir_ / ("notify-" + std::to_string(runs_) + ".sock"));
        auto environment = vehicleEnvironment_;
        environment.insert({{"OSKA_STATE_DIR", (dir_ / "state").string()},
                            {"OSKA_ZEPH_DIR", (pki_ / "zeph").string()},
                            {"OSKA_CLIENT_CONFIG", (dir_ / "ClientConfig.json").string()},
                            {"OSKA_PHM_INI", (dir_ / "phm.ini").string()},
                            {"NOTIFY_SOCKET", notify_->Path().string()},
                            {"OSKA_LOG_LEVEL", "verbose"},
                            // Today's fixed timing: these tests follow one vehicle's
                            // retries and boundaries to the second.
                            {"OSKA_RETRY_PACE", "fixed"},
                            {"OSKA_BOUNDARY_SPREAD_S", "0"},
                            {"JOURNAL_STREAM", ""}});
        service_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            OSKA_SESSION_SERVICE_BINARY, {}, environment, dir_ / ("service-" + std::to_string(runs_) + ".log")});
        ++runs_;
    }

    // Sends SIGTERM and checks the orderly stop: STOPPING=1, the stop record, exit 0
    // within one second.
    void StopServiceInOrder() {
        service_->Signal(SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_TRUE(notify_->WaitFor("STOPPING=1", 2s)) << ServiceLog();
        EXPECT_EQ(service_->WaitExitCode(2s), 0) << ServiceLog();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
        EXPECT_NE(ServiceLog().find(kStopped), std::string::npos) << ServiceLog();
    }

    // Waits until the service log holds `count` records containing `part`.
    bool WaitForServiceCount(const std::string& part, std::size_t count, std::chrono::milliseconds timeout) {
        return oska_test::WaitUntil([&] { return CountOf(ServiceLog(), part) >= count; }, timeout);
    }
    bool WaitForBackendCount(const std::string& part, std::size_t count, std::chrono::milliseconds timeout) {
        return oska_test::WaitUntil([&] { return CountOf(backend_->Log(), part) >= count; }, timeout);
    }

    std::string ServiceLog() const { return service_ ? service_->Log() : std::string(); }
    std::string BackendLog() const { return backend_ ? backend_->Log() : std::string(); }
    ChildProcess& Service() { return *service_; }
    ChildProcess& Backend() { return *backend_; }
    oska_test::NotifySocket& Notify() { return *notify_; }
    oska_test::MosquittoBroker& Broker() { return *broker_; }
    const oska_test::TempDir& Dir() const { return dir_; }

    const std::filesystem::path& Pki() const { return pki_; }
    const std::map<std::string, std::string>& VehicleEnvironment() const { return vehicleEnvironment_; }

private:
    // Provisions a PKI whose ECU key the TPM holds, a trust store key wrapped by an RSA key
    // of the TPM and a broker client key in the same TPM (all with the openssl tool, before
    // the service holds the TPM's one connection); the broker's TLS listener for the vehicle
    // as configuration lines.
    std::string ProvisionIntoTpm() {
        tpm_ = std::make_unique<oska_test::SoftwareTpm>();
        if (!tpm_->Started()) throw std::runtime_error("swtpm did not start");
        pki_ = dir_ / "pki";
        const std::string wrappedKey = (dir_ / "kek" / "trust-store.key").string();
        if (!oska_test::RunCommand(std::string(OSKA_PROVISION_TOOL) + " --out " + pki_.string() + " --tpm-tcti '" +
                                   tpm_->Tcti() + "' --trust-store-key-tpm '" + wrappedKey + "' >/dev/null") ||
            !oska_test::MakeTlsFiles(dir_.Path(), "broker") || !tpm_->MakeKey(dir_ / "client.tss2.pem") ||
            !tpm_->IssueCertificate(dir_ / "client.tss2.pem", "/CN=oska-vehicle", dir_ / "broker-ca.pem",
                                    dir_ / "broker-ca.key", dir_ / "client.pem")) {
            throw std::runtime_error("provisioning into the TPM failed");
        }
        const std::string files = (dir_ / "broker").string();
        const auto port = oska_test::FreeLoopbackPort();
        vehicleEnvironment_ = {{"OSKA_BROKER_URL", "mqtts://localhost:" + std::to_string(port)},
                               {"OSKA_BROKER_CA_FILE", files + "-ca.pem"},
                               {"OSKA_BROKER_CERT_FILE", (dir_ / "client.pem").string()},
                               {"OSKA_BROKER_TPM_KEY", (dir_ / "client.tss2.pem").string()},
                               {"OSKA_TPM_TCTI", tpm_->Tcti()},
                               {"OSKA_ECU_TPM_KEY", (pki_ / "zeph" / "ECU_BASE_CERT.tss2.pem").string()},
                               {"OSKA_TRUST_STORE_KEY_FILE", wrappedKey},
                               {"OSKA_TRUST_STORE_KEY_TPM_KEY", wrappedKey + ".tss2.pem"}};
        return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + files + "-ca.pem\ncertfile " + files +
               "-server.pem\nkeyfile " + files + "-server.key\nrequire_certificate true\ntls_version tlsv1.2\n";
    }

    Options options_;
    oska_test::TempDir dir_{"oska-e2e"};
    std::filesystem::path pki_ = oska_test::ProvisionedPki::Default();
    std::unique_ptr<oska_test::SoftwareTpm> tpm_;
    std::map<std::string, std::string> vehicleEnvironment_;
    std::unique_ptr<oska_test::MosquittoBroker> broker_;
    std::string brokerUrl_;
    std::uint16_t timePort_ = 0;
    std::unique_ptr<ChildProcess> timeSim_;
    std::unique_ptr<ChildProcess> backend_;
    std::unique_ptr<oska_test::NotifySocket> notify_;
    std::unique_ptr<ChildProcess> service_;
    int runs_ = 0;
};

TEST(EndToEnd, FreshStartAgreesAKeyThenARestartWaitsForDh0WithoutANewAgreement) {
    World world({});
    world.StartService();
    ASSERT_TRUE(world.Notify().WaitFor("READY=1", 10s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForServiceCount(kSmsConfirmed, 1, 60s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForBackendCount(kDh3Verified, 1, 15s)) << world.BackendLog();
    ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 1, 15s)) << world.ServiceLog();
    // The first agreement of a vehicle has no primary master session.
    EXPECT_TRUE(world.WaitForBackendCount("primary 0", 1, 15s)) << world.BackendLog();
    world.StopServiceInOrder();

    // Same state: the confirmed secret is found, the service waits for DH0 and starts no agreement.
    world.StartService();
    ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 1, 60s)) << world.ServiceLog();
    EXPECT_TRUE(world.WaitForServiceCount("SMS for the current session is already available", 1, 15s))
        << world.ServiceLog();
    const std::string log = world.ServiceLog();
    EXPECT_EQ(log.find("OSKA Session Handler: StartKeyAgreement"), std::string::npos) << log;
    EXPECT_EQ(CountOf(world.BackendLog(), "DH1 valid"), 1u) << world.BackendLog();
    world.StopServiceInOrder();
}

TEST(EndToEnd, Dh0FromTheBackendClearsTheTrustStoreAndANewAgreementFollows) {
    World world({});
    world.StartService();
    ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 1, 60s)) << world.ServiceLog();
    world.Backend().Signal(SIGUSR1);
    ASSERT_TRUE(world.WaitForServiceCount("DH0 was handled successfully", 1, 20s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForServiceCount(kSmsConfirmed, 2, 30s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForBackendCount(kDh3Verified, 2, 15s)) << world.BackendLog();
    // After the wipe there is no primary master session to vouch for the new agreement.
    ASSERT_TRUE(world.WaitForBackendCount("primary 0", 2, 15s)) << world.BackendLog();
    EXPECT_EQ(CountOf(world.BackendLog(), "primary 0"), 2u) << world.BackendLog();
    ASSERT_TRUE(world.WaitForServiceCount("ClearSecureStorage", 1, 15s)) << world.ServiceLog();
    const std::string log = world.ServiceLog();
    EXPECT_LT(log.find("ClearSecureStorage"), log.rfind(kSmsConfirmed));
    ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 2, 15s)) << log;
    world.StopServiceInOrder();
}

// The ECU key (it signs the DH1), the broker client key and the key that unwraps the trust
// store's key-encryption key inside a TPM: the first agreement and a DH0 rotation with the
// agreement after it, over a TLS broker that requires the client certificate.
TEST(EndToEnd, WithTheKeysInATpmAnAgreementAndADh0RotationSucceed) {
    if (const auto why = oska_test::SoftwareTpm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    World::Options options;
    options.tpmKeys = true;
    World world(options);
    ASSERT_FALSE(std::filesystem::exists(world.Pki() / "zeph" / "ECU_BASE_CERT.key.pem"));
    world.StartService();
    ASSERT_TRUE(world.Notify().WaitFor("READY=1", 30s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 1, 60s))
        << world.ServiceLog() << oska_test::ReadFile(world.Dir() / "mosquitto-0.log");
    ASSERT_TRUE(world.WaitForBackendCount(kDh3Verified, 1, 15s)) << world.BackendLog();
    world.Backend().Signal(SIGUSR1);
    ASSERT_TRUE(world.WaitForServiceCount("DH0 was handled successfully", 1, 20s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForServiceCount(kSmsConfirmed, 2, 30s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForBackendCount(kDh3Verified, 2, 15s)) << world.BackendLog();
    EXPECT_EQ(CountOf(world.BackendLog(), "DH1 valid"), 2u) << world.BackendLog();
    world.StopServiceInOrder();
    EXPECT_FALSE(std::filesystem::exists(world.Dir() / "state" / "trust-store.key")) << "no raw key is made";

    // The inspection tool opens the store with the same settings, through the same TPM.
    auto environment = world.VehicleEnvironment();
    environment.erase("OSKA_ECU_TPM_KEY");
    environment.erase("OSKA_BROKER_TPM_KEY");
    ChildProcess info({OSKA_SESSION_INFO_BINARY,
                       {"--state-dir", (world.Dir() / "state").string()},
                       environment,
                       world.Dir() / "session-info.txt"});
    ASSERT_EQ(info.WaitExitCode(20s), 0) << info.Log();
    EXPECT_NE(info.Log().find("shared master secret: present, confirmed"), std::string::npos) << info.Log();
}

// The host in the MAC data is the one the connector connects to: "::1", not "[" cut at
// the first colon, which no backend can match.
TEST(EndToEnd, AnIpv6BrokerLiteralWorksEndToEnd) {
    World::Options options;
    options.ipv6Broker = true;
    World world(options);
    world.StartService();
    ASSERT_TRUE(world.WaitForServiceCount(kSmsConfirmed, 1, 60s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForBackendCount(kDh3Verified, 1, 15s)) << world.BackendLog();
    EXPECT_TRUE(world.WaitForServiceCount("GetUrlHostname: hostname=::1", 1, 15s)) << world.ServiceLog();
    // The service writes the outcome only after the broker acknowledged DH3, which can come
    // after the backend verified it.
    EXPECT_TRUE(world.WaitForServiceCount("agreement confirmed: master session ", 1, 15s)) << world.ServiceLog();
    // The service manager's status line follows the phase.
    EXPECT_TRUE(world.Notify().WaitFor("STATUS=key agreed, waiting for DH0; master session ", 10s));
    world.StopServiceInOrder();
}

TEST(EndToEnd, NoAgreementAndNoKeyTouchedUntilAuthenticTimeAppears) {
    World::Options options;
    options.timeSimArgs = {"--available-after", "4000"};
    World world(options);
    world.StartService();
    ASSERT_TRUE(world.Service().WaitForLog("Current time is not available, retry check in 10000 ms", 10s))
        << world.ServiceLog();
    EXPECT_EQ(world.ServiceLog().find("RemoveObsoleteKeys"), std::string::npos);
    EXPECT_EQ(world.ServiceLog().find("StartKeyAgreement"), std::string::npos);
    EXPECT_EQ(world.BackendLog().find("DH1 valid"), std::string::npos);
    ASSERT_TRUE(world.WaitForServiceCount(kSmsConfirmed, 1, 60s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForBackendCount(kDh3Verified, 1, 15s)) << world.BackendLog();
    world.StopServiceInOrder();
}

TEST(EndToEnd, BrokerDownAtStartIsRetriedUntilItComesUp) {
    World::Options options;
    options.brokerUp = false;
    World world(options);
    world.StartService();
    ASSERT_TRUE(world.WaitForServiceCount("Key Agreement failed, retry in 10s", 1, 60s)) << world.ServiceLog();
    world.Broker().Start();
    world.StartBackend();
    ASSERT_TRUE(world.WaitForServiceCount(kSmsConfirmed, 1, 60s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForBackendCount(kDh3Verified, 1, 15s)) << world.BackendLog();
    world.StopServiceInOrder();
}

TEST(EndToEnd, AWrongMacFromTheBackendDeletesTheSecretAndTheRetrySucceeds) {
    World::Options options;
    options.backendArgs = {"--wrong-mac", "--misbehave-times", "1"};
    World world(options);
    world.StartService();
    ASSERT_TRUE(world.WaitForServiceCount("Received a DH-2 with an invalid MAC-Tag", 1, 60s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForServiceCount("Key Agreement failed, retry in 10s", 1, 15s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForServiceCount(kSmsConfirmed, 1, 40s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForBackendCount(kDh3Verified, 1, 15s)) << world.BackendLog();
    ASSERT_TRUE(world.WaitForBackendCount("DH1 valid", 2, 15s)) << world.BackendLog();
    EXPECT_EQ(CountOf(world.BackendLog(), "DH1 valid"), 2u) << world.BackendLog();
    EXPECT_TRUE(world.WaitForServiceCount("reason: DH2 refused: its MAC tag did not match", 1, 15s))
        << world.ServiceLog();
    EXPECT_TRUE(
        world.Notify().WaitFor("last failure: key agreement failed: DH2 refused: its MAC tag did not match", 10s));
    world.StopServiceInOrder();
}

TEST(EndToEnd, InspectionShowsTheConfirmedSecretAndNoKeyBytesReachAnyOutput) {
    World world({});
    world.StartService();
    ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 1, 60s)) << world.ServiceLog();
    world.StopServiceInOrder();
    const std::string log = world.ServiceLog();
    const auto at = log.rfind("Confirmed SMS: ");
    ASSERT_NE(at, std::string::npos);
    const std::string msid = log.substr(at + 15, log.find_first_not_of("0123456789", at + 15) - at - 15);

    ChildProcess info({OSKA_SESSION_INFO_BINARY,
                       {"--state-dir", (world.Dir() / "state").string()},
                       {},
                       world.Dir() / "session-info.txt"});
    ASSERT_EQ(info.WaitExitCode(20s), 0) << info.Log();
    const std::string shown = info.Log();
    EXPECT_NE(shown.find("Master session " + msid + " (current)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("shared master secret: present, confirmed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("HMAC_SHA256"), std::string::npos) << shown;
    EXPECT_NE(shown.find("key-confirmation MAC key: present"), std::string::npos) << shown;

    const auto keys = StoredKeys(world.Dir() / "state");
    ASSERT_GE(keys.size(), 2u) << "the secret and its MAC key";
    for (const auto& key : keys) {
        for (const std::string& text : {log, shown, world.BackendLog()}) {
            EXPECT_EQ(text.find(std::string(key.begin(), key.end())), std::string::npos);
            EXPECT_EQ(text.find(oska_test::ToHex(key)), std::string::npos);
            EXPECT_EQ(text.find(oska_test::ToHex(key, true)), std::string::npos);
        }
    }
}

// Every kind of DH0 the vehicle must refuse, sent by the backend in turn while the service
// waits for DH0: each is refused with its reason in one log line, nothing is wiped, the wait
// goes on, and oska-session-info (next to the running service) shows the last refusal. A
// valid DH0 still counts after them, and a copy of it is a replay.
TEST(EndToEnd, EachRefusedDh0LogsItsReasonAndInspectionShowsTheLast) {
    World::Options options;
    options.backendArgs = {"--dh0-sequence", "forged,stale,future,valid,copy"};
    World world(options);
    world.StartService();
    ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 1, 60s)) << world.ServiceLog();

    int infoRuns = 0;
    const auto refuse = [&](const std::string& logged, const std::string& reason) {
        SCOPED_TRACE(reason);
        world.Backend().Signal(SIGUSR1);
        ASSERT_TRUE(world.WaitForServiceCount("OskaBackEndInitiatedDh: DH0 refused: " + logged, 1, 20s))
            << world.ServiceLog();
        // The record is written before the line: the line is the wait for it.
        ChildProcess info({OSKA_SESSION_INFO_BINARY,
                           {"--state-dir", (world.Dir() / "state").string(), "--json"},
                           {},
                           world.Dir() / ("session-info-" + std::to_string(infoRuns++) + ".json")});
        ASSERT_EQ(info.WaitExitCode(20s), 0) << info.Log();
        const std::string shown = info.Log();
        const auto refusal =
            Poco::JSON::Parser().parse(shown).extract<Poco::JSON::Object::Ptr>()->getObject("lastDh0Refusal");
        ASSERT_TRUE(refusal) << shown;
        EXPECT_EQ(refusal->getValue<std::string>("reason"), reason) << shown;
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        EXPECT_LE(std::abs(refusal->getValue<std::int64_t>("unixSeconds") - now), 120) << "refused at authentic time";
    };
    ASSERT_NO_FATAL_FAILURE(refuse("not genuine (", "not-genuine"));
    ASSERT_NO_FATAL_FAILURE(refuse("too old (", "too-old"));
    ASSERT_NO_FATAL_FAILURE(refuse("too new (", "too-new"));
    EXPECT_EQ(world.ServiceLog().find("ClearSecureStorage"), std::string::npos) << "a refusal never wipes";
    EXPECT_EQ(CountOf(world.ServiceLog(), "; still waiting for DH0"), 3u);

    world.Backend().Signal(SIGUSR1);
    ASSERT_TRUE(world.WaitForServiceCount("DH0 was handled successfully", 1, 20s)) << world.ServiceLog();
    ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 2, 60s)) << world.ServiceLog();
    ASSERT_NO_FATAL_FAILURE(refuse("replay (", "replay"));
    EXPECT_EQ(CountOf(world.ServiceLog(), "Got error status"), 0u);
    world.StopServiceInOrder();
}

// SIGTERM in each phase of the service: waiting for authentic time, waiting for the
// backend's DH2, waiting for DH0.
TEST(EndToEnd, SigtermStopsTheServiceInOrderInEveryPhase) {
    {
        World::Options options;
        options.timeSimArgs = {"--available-after", "60000"};
        World world(options);
        world.StartService();
        ASSERT_TRUE(world.Service().WaitForLog("Current time is not available", 10s)) << world.ServiceLog();
        world.StopServiceInOrder();
    }
    {
        World::Options options;
        options.backendArgs = {"--no-answer"};
        World world(options);
        world.StartService();
        ASSERT_TRUE(world.Backend().WaitForLog("misbehaving: DH1 not answered", 60s)) << world.BackendLog();
        world.StopServiceInOrder();
    }
    {
        World world({});
        world.StartService();
        ASSERT_TRUE(world.WaitForServiceCount(kWaitingForDh0, 1, 60s)) << world.ServiceLog();
        world.StopServiceInOrder();
    }
}

}  // namespace

// Two vehicles in one process, as a simulation or a fleet test runs them: each reads its own
// settings value the way the service's composition root reads its environment (here from a
// table: the process environment is never touched) and builds its own session
// cryptography, message factory, connectors and transaction-type gate from it. Both agree
// keys at the same time through one real broker, each with its own backend simulator, and
// each simulator only accepts its own vehicle's identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "BrokerTestLoop.h"
#include "messages/MessageFactory.h"
#include "oska_ports/OskaKeyAgreementIf.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/LogCapture.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/TempDir.h"
#include "oska_test/TestEnvironment.h"
#include "service/PubSubCommunicatorFactory.h"
#include "service/ServiceSettings.h"
#include "session_crypto/SessionCrypto.h"
#include "session_handler/OskaKeyAgreementFactory.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What tells the two vehicles apart: the provisioned identity and where each keeps its state.
struct Identity {
    std::string name;
    fs::path pki;
    std::string vin;
    std::string address;
};

// One vehicle: its settings value and everything the composition root builds from it.
struct Vehicle {
    Vehicle(const Identity& identity, const fs::path& dir, const std::string& brokerUrl)
        : name(identity.name), topicPrefix("vehicles/" + identity.vin + "/"), stateDir(dir / identity.name) {
        fs::create_directories(stateDir);
        std::string problem;
        auto read = ReadVehicleSettings(SettingsTable({{"OSKA_BROKER_URL", brokerUrl},
                                                       {"OSKA_TOPIC_PREFIX", topicPrefix},
                                                       {"OSKA_MQTT_CLIENT_ID", "vehicle-" + identity.name},
                                                       {"OSKA_STATE_DIR", stateDir.string()},
                                                       {"OSKA_ZEPH_DIR", (identity.pki / "zeph").string()}}),
                                        problem);
        if (!read) throw std::runtime_error(problem);
        settings = *read;
        crypto = std::make_shared<SessionCrypto>("OSKA", settings.crypto);
        messages = std::make_shared<MessageFactory>(crypto, settings.crypto);
        communicators = std::make_shared<PubSubCommunicatorFactory>(
            settings.broker, std::make_shared<zeo_connector::TransactionTypeGate>(settings.gate));
    }

    std::string name;
    std::string topicPrefix;
    fs::path stateDir;
    VehicleSettings settings;
    std::shared_ptr<SessionCryptoIf> crypto;
    std::shared_ptr<MessageFactoryIf> messages;
    std::shared_ptr<PubSubCommunicatorFactory> communicators;
    std::shared_ptr<RecordingParent> parent = std::make_shared<RecordingParent>();
    std::shared_ptr<OskaKeyAgreementIf> agreement;
};

class TwoVehicles_test : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> StartBackend(const Identity& identity, const Vehicle& vehicle) {
        const fs::path state = dir_ / ("backend-" + identity.name);
        fs::create_directories(state);
        ChildProcess::Options options;
        options.program = OSKA_BACKEND_SIM_PATH;
        options.args = {"--credentials", (identity.pki / "backend").string(),
                        "--state",       state.string(),
                        "--vin",         identity.vin,
                        "--address",     identity.address};
        // The simulator is a tool: it reads its own environment at its own root.
        options.env = {{"OSKA_BROKER_URL", broker_.Url()},
                       {"OSKA_TOPIC_PREFIX", vehicle.topicPrefix},
                       {"OSKA_MQTT_CLIENT_ID", "backend-" + identity.name},
                       {"OSKA_STATE_DIR", ""},
                       {"OSKA_ZEPH_DIR", ""}};
        options.logFile = dir_ / ("backend-" + identity.name + ".log");
        auto simulator = std::make_unique<ChildProcess>(options);
        EXPECT_TRUE(simulator->WaitForLog("ready for vehicle", 10s)) << simulator->Log();
        return simulator;
    }

    bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
        return oska_test::RunUntil(*dispatcher_, condition, timeout);
    }

    TempDir dir_;
    LogCapture log_;
    MosquittoBroker broker_{MosquittoBroker::Options{dir_.Path(), "", ""}};
    std::shared_ptr<JumpClockDispatcher> dispatcher_ = std::make_shared<JumpClockDispatcher>();
    std::shared_ptr<Ticker> ticker_ = std::make_shared<Ticker>();
    std::shared_ptr<oska_test::RealTimeProvider> idProvider_ = std::make_shared<oska_test::RealTimeProvider>();
};

TEST_F(TwoVehicles_test, EachVehicleReachesItsOwnConfirmedAgreementWithItsOwnSettings) {
    const Identity identities[] = {
        {"A", ProvisionedPki::Default(), "OSKATEST000000001", "1010"},
        {"B", ProvisionedPki::ColonAddress(), "WVW1234567", "1A:2B"},
    };
    std::vector<std::unique_ptr<Vehicle>> vehicles;
    std::vector<std::unique_ptr<ChildProcess>> backends;
    for (const auto& identity : identities) {
        vehicles.push_back(std::make_unique<Vehicle>(identity, dir_.Path(), broker_.Url()));
        backends.push_back(StartBackend(identity, *vehicles.back()));
    }
    ticker_->Begin(dispatcher_);
    const std::uint32_t msid = idProvider_->GetCurrentTime().GetMasterSessionId();

    // Both at once, on one loop, through one broker.
    for (auto& vehicle : vehicles) {
        vehicle->parent->Attach(dispatcher_);
        vehicle->agreement =
            OskaKeyAgreementFactory().Create(vehicle->crypto, idProvider_, vehicle->communicators, vehicle->messages);
        ASSERT_TRUE(vehicle->agreement->Start(dispatcher_, vehicle->parent, 3, msid, 0));
    }
    ASSERT_TRUE(
        RunUntil([&] { return !vehicles[0]->parent->deliveries.empty() && !vehicles[1]->parent->deliveries.empty(); }));

    for (std::size_t i = 0; i < vehicles.size(); ++i) {
        const auto& vehicle = *vehicles[i];
        SCOPED_TRACE(vehicle.name);
        EXPECT_EQ(vehicle.parent->deliveries.back().eventInfo, 0);
        EXPECT_EQ(vehicle.crypto->SharedSecretExists(msid), OskaReturnCodes::eOk);
        // Its own backend verified its DH3, signed with its own identity, under its own prefix.
        EXPECT_TRUE(backends[i]->WaitForLog(
            "DH3 verified: master session " + std::to_string(msid) + " confirmed for vehicle " + identities[i].vin, 5s))
            << backends[i]->Log();
        // Its trust store lies in its own state directory.
        EXPECT_TRUE(fs::exists(vehicle.stateDir / "truststore-OSKA.sqlite"));
    }
    // Neither backend saw the other vehicle's DH1 (signed under another PKI it would refuse).
    for (const auto& backend : backends) {
        EXPECT_EQ(backend->Log().find("DH1 rejected"), std::string::npos) << backend->Log();
    }
}

}  // namespace
}  // namespace oska::session_handler

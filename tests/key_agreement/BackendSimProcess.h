#pragma once

// The backend simulator as a separate process, with the build's provisioned PKI, a state
// folder and a broker; like the service, it reads its broker settings from its environment.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oska_test/ChildProcess.h"
#include "oska_test/ProvisionedPki.h"

namespace oska_test {

// Waits for "ready for vehicle" (both subscriptions granted) unless told not to.
inline std::unique_ptr<ChildProcess> StartBackendSim(const std::filesystem::path& state, const std::string& brokerUrl,
                                                     const std::vector<std::string>& extra,
                                                     const std::filesystem::path& logFile, bool waitForReady = true) {
    ChildProcess::Options options;
    options.program = OSKA_BACKEND_SIM_PATH;
    options.args = {"--credentials", (ProvisionedPki::Default() / "backend").string(), "--state", state.string()};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = {{"OSKA_BROKER_URL", brokerUrl}, {"OSKA_STATE_DIR", ""}, {"OSKA_ZEPH_DIR", ""}};
    options.logFile = logFile;
    auto simulator = std::make_unique<ChildProcess>(options);
    if (waitForReady) {
        EXPECT_TRUE(simulator->WaitForLog("ready for vehicle", std::chrono::seconds(15))) << simulator->Log();
    }
    return simulator;
}

}  // namespace oska_test

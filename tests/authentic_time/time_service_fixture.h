/*
 * Gives each test a configuration file, a free port and a log capture, and leaves it to the test
 * to start a simulator and create the facade. A test that needs other settings rewrites the file
 * before it calls Create with ConfigFile(). Simulators and their log files live until the fixture
 * is destroyed, so TearDown can still print them after a failure.
 */
#pragma once

// Runs the time service simulator as a separate process on a loopback port and points
// the web-service client configuration at it. The client bundle is process-wide, so
// every case needs its own process: run these tests through ctest, which starts one per
// case.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authentic_time/OskaAuthTimeRaskoClientIf.h"
#include "hvl_logging/HVLLogging.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/LogCapture.h"
#include "oska_test/Network.h"
#include "oska_test/TempDir.h"
#include "oska_test/ThreadStats.h"
#include "rasko_client/RaskoLogger.h"
#include "zulutil/LoggerFactory.h"

namespace oska_time_test {

using hvl_logging::EHVLLogLevel;
using oska::session_handler::OskaAuthTimeRaskoClientIf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class TimeService_test : public ::testing::Test {
protected:
    void SetUp() override {
        hvl_logging::HVLLogging::InitLogging("TEST", EHVLLogLevel::kDebug);
        zulutil::LoggerFactory::setDefaultLoggerFactory(std::make_shared<rasko_client::RaskoLoggerFactory>());
        // A watchdogTimeout of 0 switches the watchdog off, so tests that do not ask for it see no
        // pings or expiries.
        WriteConfig(R"("services": {"AuthenticTime": {"serverBaseUri": "http://127.0.0.1:)" + std::to_string(port_) +
                    R"(", "watchdogTimeout": 0}})");
    }

    void TearDown() override {
        // The facade is released while the logger factory is still installed, so that what it logs
        // on its way out is still captured.
        facade_.reset();
        zulutil::LoggerFactory::setDefaultLoggerFactory(nullptr);
        if (HasFailure()) {
            for (const auto& sim : sims_) {
                std::cerr << "--- simulator log\n" << sim->Log();
            }
        }
    }

    void WriteConfig(const std::string& members) { oska_test::WriteFile(ConfigFile(), "{" + members + "}"); }

    // The client configuration file that the facades of the test are handed.
    std::string ConfigFile() const { return (dir_ / "ClientConfig.json").string(); }

    oska_test::ChildProcess& StartSim(std::vector<std::string> args, bool waitForListener = true) {
        args.insert(args.begin(), {"--port", std::to_string(port_)});
        // The log name uses the number of simulators before this one is added: sim0.log, then
        // sim1.log. Holding them by unique_ptr keeps the returned reference valid when the vector
        // grows.
        sims_.push_back(std::make_unique<oska_test::ChildProcess>(oska_test::ChildProcess::Options{
            OSKA_TIME_SIM, args, {}, dir_ / ("sim" + std::to_string(sims_.size()) + ".log")}));
        if (waitForListener) {
            EXPECT_TRUE(sims_.back()->WaitForLog("listening on", 5s)) << sims_.back()->Log();
        }
        return *sims_.back();
    }

    void StopSim(oska_test::ChildProcess& sim) {
        sim.Signal(SIGTERM);
        // Exit code 0 means that the simulator handled SIGTERM and ended by itself; being killed
        // by the signal would not count.
        EXPECT_EQ(sim.WaitExitCode(5s), 0);
    }

    static std::chrono::milliseconds Measure(const std::function<void()>& action) {
        const auto start = Clock::now();
        action();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    // Declared first and so destroyed last, after the simulators that write their logs into it.
    oska_test::TempDir dir_;
    std::uint16_t port_ = oska_test::FreeLoopbackPort();
    oska_test::LogCapture log_;
    std::vector<std::unique_ptr<oska_test::ChildProcess>> sims_;
    std::shared_ptr<OskaAuthTimeRaskoClientIf> facade_;
};

}  // namespace oska_time_test

/*
 * Runs a mosquitto process for a test. Construction picks a port and calls Start, which writes the
 * configuration, spawns the broker and returns once the port accepts connections; Stop ends the
 * process but keeps the port, so a later Start serves the same URL. process_ is the shared state:
 * it is set from a successful Start until Stop.
 */
#include "oska_test/MosquittoBroker.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "oska_test/Network.h"
#include "oska_test/TempDir.h"

namespace oska_test {
namespace {

std::string MosquittoProgram() {
    for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    throw std::runtime_error("mosquitto not found; run scripts/bootstrap");
}

// The settings shared with the benchmarks and scripts/demo.
std::string CommonConfig() {
    std::ifstream file(OSKA_MOSQUITTO_COMMON_CONF);
    if (!file) throw std::runtime_error(std::string("cannot read ") + OSKA_MOSQUITTO_COMMON_CONF);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// Start reads options_ and port_, so it runs in the body, after both are initialised.
MosquittoBroker::MosquittoBroker(Options options) : options_(std::move(options)), port_(FreeLoopbackPort()) { Start(); }

MosquittoBroker::~MosquittoBroker() { Stop(); }

std::string MosquittoBroker::Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

void MosquittoBroker::Start() {
    // This checks only that a process object is held, so a broker that ended by itself needs Stop
    // before it can be started again.
    if (process_) return;
    auto config = options_.workDir / "mosquitto.conf";
    // The listener line is appended directly, so the common settings must end with a line break.
    std::string text = CommonConfig() + "listener " + std::to_string(port_) +
                       " 127.0.0.1\n"
                       // Started as root, mosquitto would switch to its own user, which
                       // cannot read the ACL and other files in the private work folder.
                       + std::string(::geteuid() == 0 ? "user root\n" : "") +
                       "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (!options_.aclFile.empty()) {
        auto acl = options_.workDir / "mosquitto.acl";
        WriteFile(acl, options_.aclFile);
        text += "acl_file " + acl.string() + "\n";
    }
    text += options_.extraConfig;
    WriteFile(config, text);
    ChildProcess::Options child;
    child.program = MosquittoProgram();
    child.args = {"-c", config.string()};
    // Each start gets its own log, mosquitto-0.log and then mosquitto-1.log, so the error below
    // quotes only this attempt.
    child.logFile = options_.workDir / ("mosquitto-" + std::to_string(generation_++) + ".log");
    process_ = std::make_unique<ChildProcess>(child);
    if (!WaitForListener(port_, std::chrono::seconds(10))) {
        // The log is read before reset destroys the process object, which also kills a broker that
        // is still running. With process_ empty, Start can be tried again.
        std::string log = process_->Log();
        process_.reset();
        throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ": " + log);
    }
}

void MosquittoBroker::Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    // SIGTERM gives the broker up to five seconds to shut down by itself before SIGKILL. The
    // second Wait reaps a killed child and returns at once if the first one succeeded.
    if (!process_->Wait(std::chrono::seconds(5))) process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(5));
    process_.reset();
}

}  // namespace oska_test

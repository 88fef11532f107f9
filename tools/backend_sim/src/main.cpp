// oska-backend-sim: the backend side of the key agreement, for tests and demonstrations.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "BackendSimulator.h"
#include "aralog/HVLLoggingAralogImpl.h"
#include "hvl_logging/HVLLogging.h"
#include "oska/Version.h"

namespace {

// The signal handler and the threads of the simulator share nothing but these two flags. They are
// atomic because a signal may interrupt any thread, while `Run` watches them from the main thread.
// A flag keeps no count: two SIGUSR1 that arrive before the first is taken amount to one DH0.
std::atomic<bool> stopRequested{false};
std::atomic<bool> dh0Requested{false};

// Only stores to flags, since logging, allocating or locking is not allowed in a handler that may
// have interrupted the same operation. Every signal other than SIGUSR1 that gets registered for it
// means stop.
void OnSignal(int signal) {
    if (signal == SIGUSR1)
        dh0Requested = true;
    else
        stopRequested = true;
}

// Goes to stderr after a wrong command line and to stdout for --help, where the text is the wanted
// output. The defaults it names are set in `main`, so a change there has to be repeated in this
// text.
void Usage(std::ostream& out = std::cerr) {
    out << "usage: oska-backend-sim --credentials DIR --state DIR [options]\n"
           "  --credentials DIR   agent.key.pem, agent.chain.pem, root.cert.pem (from oska-provision)\n"
           "  --state DIR         where the simulator keeps the secrets it agreed\n"
           "  --vin VIN --address ADDRESS   the vehicle's identity (default OSKATEST000000001, 1010)\n"
           "  --broker-host HOST  host name the vehicle sees in its broker URL (default: from the URL)\n"
           "  --send-dh0          publish a DH0 once connected (SIGUSR1 publishes one at any time)\n"
           "  --dh0-time SECONDS  container time of DH0 (default: now)\n"
           "  --dh0-sequence KIND[,KIND...]  kinds of the first DH0s, then valid ones: valid, stale (an hour\n"
           "                      old), future (an hour ahead), forged (signature broken), copy (last valid)\n"
           "  --share-group NAME  take DH1 and DH3 through the shared subscription $share/NAME/...: the\n"
           "                      instances of one group split the messages between them\n"
           "  --client-id ID      MQTT client id, stable across restarts (default OSKA_MQTT_CLIENT_ID, else\n"
           "                      oska-backend-sim-<pid>)\n"
           "  --session-expiry S  seconds the broker keeps the session and queues messages for it after\n"
           "                      the connection ends (default 5400 with --share-group, else 0)\n"
           "  --clean-start | --no-clean-start  start a new session or resume the kept one\n"
           "                      (default --no-clean-start with --share-group, else --clean-start)\n"
           "  --accept-ahead      take a DH1 for the next master session during the last session of the\n"
           "                      current one (agreement ahead; refused without it)\n"
           "  --no-answer | --wrong-mac | --wrong-timestamp | --wrong-msid | --garbage\n"
           "  --misbehave-times N misbehave only in the first N answers\n"
           "  --help | --version\n"
           "Broker settings come from the environment as for the service (OSKA_BROKER_URL, ...).\n";
}

// As long as the vehicle waits for DH2: a DH1 queued for longer is one it no longer waits for.
constexpr std::uint32_t kSharedSessionExpirySeconds = 5400;

// A share name is one topic level without wildcards.
bool ValidShareGroup(const std::string& name) {
    // The name becomes one level of `$share/NAME/filter`. With "a/b" the broker would read group
    // "a" and a filter that starts with "b/".
    return !name.empty() && name.find_first_of("/+#") == std::string::npos;
}

// The tool's own environment, read here at its root and handed down as settings.
std::optional<std::string> EnvironmentValue(const std::string& name) {
    // An unset variable gives nullopt and one set to nothing gives an empty string, so the
    // settings readers can tell the two apart.
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

// Exits with 2 when the command line or the settings do not fit, 1 when the simulator cannot
// start, and 0 after a stop by signal or after --help and --version.
int main(int argc, char** argv) {
    // A pass of its own, so that --help and --version work without the required options and before
    // logging is set up.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(std::cout);
            return 0;
        }
        if (arg == "--version") {
            std::cout << oska::VersionLine("oska-backend-sim");
            return 0;
        }
    }
    hvl_logging::aralog::Configure(hvl_logging::aralog::LogSettings::Read(EnvironmentValue));
    hvl_logging::HVLLogging::InitLogging("OSKA-BACKEND-SIM");
    backend_sim::Options options;
    options.broker = zeo_connector::ZeoConnectorSettings::Read(EnvironmentValue);
    // VIN and address enter the data of every MAC tag, so they have to equal what the vehicle uses
    // or the tags of the two sides differ.
    options.vehicle = {"OSKATEST000000001", "1010"};
    bool sendDh0 = false;
    // Empty means "not given", which a plain false or 0 could not express. The defaults depend on
    // --share-group, which may come later on the command line, so they are filled in after the
    // loop.
    std::optional<bool> cleanStart;
    std::optional<std::uint32_t> sessionExpiry;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves the loop's own `i` past it, so that it is not read as
        // an option afterwards. Call it only once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (arg == "--credentials")
                options.credentialsDir = value();
            else if (arg == "--state")
                options.stateDir = value();
            else if (arg == "--vin")
                options.vehicle.vin = value();
            else if (arg == "--address")
                options.vehicle.address = value();
            else if (arg == "--broker-host")
                options.brokerHost = value();
            else if (arg == "--share-group") {
                options.session.shareGroup = value();
                if (!ValidShareGroup(options.session.shareGroup)) {
                    std::cerr << "oska-backend-sim: --share-group needs a name without '/', '+' or '#'\n";
                    return 2;
                }
            } else if (arg == "--client-id") {
                options.session.clientId = value();
                // Further down an empty id counts as not given and would silently be replaced by
                // the one from the environment.
                if (options.session.clientId.empty()) {
                    std::cerr << "oska-backend-sim: --client-id needs a value\n";
                    return 2;
                }
            } else if (arg == "--session-expiry") {
                const std::string text = value();
                std::size_t used = 0;
                // `stoull` stops at the first character that is no digit, so "60s" is caught by
                // comparing `used` with the length. It also accepts a minus sign and wraps around:
                // "-18446744073709551615" would come out as 1, hence the look at the first
                // character. Empty text throws before `front()` is reached.
                const unsigned long long seconds = std::stoull(text, &used);
                if (used != text.size() || text.front() == '-' || seconds > 0xFFFFFFFFULL) {
                    std::cerr << "oska-backend-sim: --session-expiry needs a whole number of seconds from 0 to "
                                 "4294967295\n";
                    return 2;
                }
                sessionExpiry = static_cast<std::uint32_t>(seconds);
            } else if (arg == "--clean-start")
                cleanStart = true;
            else if (arg == "--no-clean-start")
                cleanStart = false;
            else if (arg == "--send-dh0")
                sendDh0 = true;
            else if (arg == "--dh0-time")
                options.dh0Time = std::stoll(value());
            else if (arg == "--dh0-sequence") {
                // Kinds are appended in the order given, and a repeated option extends the list.
                // An empty item, as in "valid,,copy", is no kind and is refused.
                std::stringstream list(value());
                for (std::string item; std::getline(list, item, ',');) {
                    const auto kind = backend_sim::ParseDh0Kind(item);
                    if (!kind) {
                        std::cerr << "oska-backend-sim: unknown DH0 kind '" << item << "'\n";
                        return 2;
                    }
                    options.dh0Sequence.push_back(*kind);
                }
            } else if (arg == "--accept-ahead")
                options.acceptAhead = true;
            else if (arg == "--no-answer")
                options.misbehaviour.noAnswer = true;
            else if (arg == "--wrong-mac")
                options.misbehaviour.wrongMac = true;
            else if (arg == "--wrong-timestamp")
                options.misbehaviour.wrongTimestamp = true;
            else if (arg == "--wrong-msid")
                options.misbehaviour.wrongMsid = true;
            else if (arg == "--garbage")
                options.misbehaviour.garbage = true;
            else if (arg == "--misbehave-times")
                options.misbehaviour.times = std::stoi(value());
            else {
                std::cerr << "oska-backend-sim: unknown option '" << arg << "'\n";
                Usage();
                return 2;
            }
        } catch (const std::exception&) {
            // The number conversions throw on text without a number and on values out of range.
            // `arg` still names the option here, because `value()` returns its text separately.
            std::cerr << "oska-backend-sim: " << arg << " needs a number\n";
            return 2;
        }
    }
    if (options.credentialsDir.empty() || options.stateDir.empty() || !options.credentialsDir.is_absolute() ||
        !options.stateDir.is_absolute()) {
        std::cerr << "oska-backend-sim: --credentials and --state must be absolute paths\n";
        Usage();
        return 2;
    }
    // With only --share-group the session is resumed and expires after 5400 seconds; without a
    // group it starts clean with expiry 0. An explicit option wins in both cases, even
    // --session-expiry 0.
    const bool shared = !options.session.shareGroup.empty();
    options.session.session.cleanStart = cleanStart.value_or(!shared);
    options.session.session.expirySeconds = sessionExpiry.value_or(shared ? kSharedSessionExpirySeconds : 0);
    if (options.session.clientId.empty()) options.session.clientId = options.broker.clientId;  // OSKA_MQTT_CLIENT_ID
    // Either condition is enough: --share-group with --clean-start still has an expiry of 5400, so
    // it needs a stable id too. The id from the environment has to be filled in before this check.
    const bool kept = !options.session.session.cleanStart || options.session.session.expirySeconds != 0;
    if (kept && options.session.clientId.empty()) {
        // With an id from the pid, a restarted instance would never find its session again.
        std::cerr << "oska-backend-sim: a kept session (--share-group, --no-clean-start or --session-expiry above "
                     "0) needs a stable --client-id (or OSKA_MQTT_CLIENT_ID)\n";
        return 2;
    }
    // The host is part of the MAC data, so the name has to be the one the vehicle uses, even if
    // this tool reaches the same broker under another. The URL is parsed here only when
    // --broker-host is missing.
    if (options.brokerHost.empty()) {
        std::string error;
        auto endpoint = zeo_connector::ParseBrokerUrl(options.broker.brokerUrl, error);
        if (!endpoint) {
            std::cerr << "oska-backend-sim: " << error << "\n";
            return 2;
        }
        options.brokerHost = endpoint->host;
    }

    struct sigaction action {};
    // The handlers are in place before the simulator starts, because the default action of SIGUSR1
    // would end the process. With no flags set a handler stays installed after its first signal,
    // so SIGUSR1 can be sent again and again.
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGUSR1}) sigaction(signal, &action, nullptr);

    std::string error;
    auto simulator = backend_sim::BackendSimulator::Create(options, error);
    if (!simulator) {
        hvl_logging::HVLLogging::LogFatal("BackendSim: cannot start: " + error);
        return 1;
    }
    // "ready" is logged on the MQTT thread before Create returns: a SIGUSR1 sent on that line
    // may have set the flag already.
    if (sendDh0) dh0Requested = true;
    // Blocks the main thread until a stop is requested. A stop that arrived while `Create` was
    // running is not lost, as the flag stays set.
    simulator->Run(stopRequested, dh0Requested);
    hvl_logging::HVLLogging::LogInfo("BackendSim: stopped");
    return 0;
}

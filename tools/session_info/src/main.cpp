// oska-session-info: what a trust store holds per master session, read without changing it.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "SessionInfoOptions.h"
#include "SessionInfoReport.h"
#include "TrustStoreSummary.h"
#include "aralog/HVLLoggingAralogImpl.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "hvl_logging/HVLLogging.h"
#include "oska/Version.h"

namespace {

using namespace oska::session_info;
using dornek::sec::crypto::CryptoSettings;

// Beyond an unreadable store this covers a crypto library that does not start, output that cannot
// be written and exceptions out of Run.
constexpr int kExitStoreUnreadable = 1;
// Covers a bad command line, settings that cannot be read and a time that is not valid.
constexpr int kExitUsage = 2;

// The tool's own environment, read here at its root and handed down as settings.
std::optional<std::string> EnvironmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // Keeps an unset variable apart from one set to empty text. The value is copied because the
    // memory behind getenv may change with a later setenv, and Run calls that.
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

int Fail(int status, const std::string& message) {
    std::cerr << "oska-session-info: " << message << "\n";
    return status;
}

// Nothing goes to standard output until the store has been read completely, so a run that fails
// before that leaves it empty and a script does not get half a report.
int Run(const SessionInfoOptions& options) {
    auto settings = CryptoSettings::Read(EnvironmentValue);
    if (settings.isError()) {
        return Fail(kExitUsage, settings.getError().message);
    }
    // A reference into settings, so the changes below reach the crypto library. It must not be
    // used once takeObject has handed the settings over.
    auto& cryptoSettings = settings.getObject();
    // A wrapped trust store key is unwrapped by the tpm2 provider, which takes its transmission
    // interface from its own variable.
    if (!cryptoSettings.trustStoreTpmKey.key.empty()) {
        ::setenv("TPM2OPENSSL_TCTI", cryptoSettings.trustStoreTpmKey.tcti.c_str(), 1);
    }
    cryptoSettings.keyFile =
        DefaultKeyFile(cryptoSettings.keyFile, cryptoSettings.credentialsDirectory, kUnitTrustStoreKeySource);
    if (options.stateDirectory) {
        // The option wins over the directory from the settings. Normalising works on the text
        // alone: with /tmp as working directory, run/../state becomes /tmp/state, and symbolic
        // links are not looked at.
        settings.getObject().stateDirectory = std::filesystem::absolute(*options.stateDirectory).lexically_normal();
    }
    // Copied before takeObject gives the settings away, because the messages and the report still
    // need the path.
    const auto stateDirectory = settings.getObject().stateDirectory;
    // Whatever changes the settings or the environment for the library has to come before this
    // call.
    auto provider = dornek::sec::crypto::initCryptoLib(settings.takeObject());
    if (provider.isError()) {
        return Fail(kExitStoreUnreadable, "crypto library: " + provider.getError().message);
    }
    auto manager = provider.getObject()->createTrustStoreManager();
    if (manager.isError()) {
        return Fail(kExitStoreUnreadable, "crypto library: " + manager.getError().message);
    }
    const std::string storeText = "trust store \"" + options.storeId + "\" in " + stateDirectory.string();
    auto store = manager.getObject()->openTrustStoreReadOnly(options.storeId);
    if (store.isError()) {
        return Fail(kExitStoreUnreadable, "cannot open " + storeText + ": " + store.getError().message);
    }
    auto summary = SummariseTrustStore(*store.getObject());
    if (summary.isError()) {
        return Fail(kExitStoreUnreadable, "cannot read " + storeText + ": " + summary.getError().message);
    }

    SessionInfoReport report;
    report.storeId = options.storeId;
    report.stateDirectory = stateDirectory;
    report.timeFromClock = !options.atUnixSeconds;
    // The seconds from --at were capped by the parser so that their nanosecond count fits 64 bits.
    report.time = options.atUnixSeconds ? oska::session_handler::TimeStamp(std::chrono::seconds(*options.atUnixSeconds))
                                        : oska::session_handler::TimeStamp(oska::session_handler::TimeStamp::TimePoint(
                                              std::chrono::system_clock::now()));
    // SessionInfoReport demands a valid time and the renderers do not test it again, so this check
    // has to come before them.
    if (!report.time.IsValid()) {
        return Fail(kExitUsage, "the system clock is before 1970; give the time with --at");
    }
    report.summary = summary.takeObject();
    std::cout << (options.json ? RenderJson(report) : RenderText(report));
    // Flushed before the stream is tested, since a full disk may show only when the buffer is
    // written out; the tool could otherwise report success for lost output.
    std::cout.flush();
    return std::cout ? 0 : Fail(kExitStoreUnreadable, "cannot write the output");
}

}  // namespace

int main(int argc, char** argv) {
    // Library warnings (for example a missing credential) go to standard error; the
    // failures themselves are reported below in one line each.
    hvl_logging::aralog::Configure(hvl_logging::aralog::LogSettings::Read(EnvironmentValue));
    hvl_logging::HVLLogging::InitLogging("OSKA-SESSION-INFO", hvl_logging::EHVLLogLevel::kWarning);
    const auto parsed = ParseSessionInfoOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::cerr << "oska-session-info: " << parsed.error << "\n" << SessionInfoUsage();
        return kExitUsage;
    }
    // Help wins over the version when both are given, and neither opens a store. A bad argument
    // beside them still ends in the error above.
    if (parsed.options.help) {
        std::cout << SessionInfoUsage();
        return 0;
    }
    if (parsed.options.version) {
        std::cout << oska::VersionLine("oska-session-info");
        return 0;
    }
    // Store failures come back as results. This catches what throws instead, such as
    // std::filesystem::absolute, and gives it the same one-line form.
    try {
        return Run(parsed.options);
    } catch (const std::exception& error) {
        return Fail(kExitStoreUnreadable, error.what());
    }
}

#include "service/OskaSessionHandlerMain.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ara/exec/ApplicationClient.h"
#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"
#include "oska/Version.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/SessionCryptoIf.h"
#include "service/CommandLine.h"
#include "service/ConfigurationCheck.h"
#include "service/OskaSessionIdProvider.h"
#include "service/ProcessLifecycleAdapterFactory.h"
#include "service/ProductionComponentMakers.h"
#include "service/ServiceSettings.h"
#include "session_crypto/SessionCrypto.h"
#include "session_handler/OskaBackEndInitiatedDhFactory.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "session_handler/OskaSessionExpiryTimerFactory.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {

namespace {

constexpr const char* kLoggingContextId = "OSKA-SESSION";
constexpr const char* kTrustStoreId = "OSKA";
constexpr const char* kDispatcherName = "OSKA-SH-Dispatcher";
// The trust store could not be opened for a reason other than a setting (sysexits
// EX_SOFTWARE): a restart may help, so the service manager restarts it.
constexpr int kExitStartFailure = 70;

// How long the start waits for the TPM's answers to the key checks. A TPM that another client
// holds (a software TPM serves one at a time) or that hangs blocks the checks inside the TPM
// libraries, where they cannot be interrupted.
constexpr std::chrono::seconds kTpmAnswerDeadline{10};

TimeStamp::TimePoint SystemClockNow() { return std::chrono::system_clock::now(); }

// Runs `checks`, on a thread of its own when a TPM is configured: a TPM that does not answer
// within the deadline ends the start with one line naming it and exit 78. Nothing has been
// written by then, and the blocked thread cannot be joined, so the process ends at once.
void RunStartChecks(const EnvironmentLookup& environment, const std::function<void()>& checks) {
    const auto tcti = environment("OSKA_TPM_TCTI");
    if (!tcti || tcti->empty()) {
        checks();
        return;
    }
    std::packaged_task<void()> task(checks);
    auto done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(kTpmAnswerDeadline) == std::future_status::timeout) {
        hvl_logging::HVLLogging::LogError(
            hvl_logging::HVLLogEntry("OSKA Session Handler: unusable setting OSKA_TPM_TCTI=")
            << *tcti << ": the TPM did not answer within " << kTpmAnswerDeadline.count()
            << " s (busy: another client holds it, or it does not respond)");
        std::_Exit(kExitConfigurationError);
    }
    worker.join();
    done.get();
}

}  // namespace

int OskaSessionHandlerMain(int argc, char** argv) {
    using hvl_logging::HVLLogEntry;
    using hvl_logging::HVLLogging;

    if (const auto status = AnswerOptionRequest(argc, argv, std::cout, std::cerr)) return *status;

    // The environment is read here and nowhere below: every layer gets its settings handed
    // down. The log and the service-manager socket belong to the process.
    const EnvironmentLookup environment = ProcessEnvironment();
    const ProcessSettings process = ReadProcessSettings(environment);
    hvl_logging::aralog::Configure(process.log);
    ara::exec::ConfigureServiceManager(process.notifySocket);

    HVLLogging::InitLogging(kLoggingContextId);
    HVLLogging::LogInfo("OSKA Session Handler Service started!");
    HVLLogging::LogInfo(HVLLogEntry("OSKA Session Handler version: ") << oska::kServiceVersionText);

    // The arguments are judged first: a wrong command line gets its usage text whatever the
    // settings hold. An unusable setting or file then stops the start with one line each: it
    // cannot repair itself, so the service must neither run on half a configuration nor be
    // restarted.
    const auto times = ParseCommandLine(argc, argv);
    std::vector<std::string> problems;
    std::optional<VehicleSettings> settings;
    RunStartChecks(environment, [&] {
        problems = CheckConfiguration(environment);
        if (problems.empty()) {
            std::string problem;
            settings = ReadVehicleSettings(environment, problem);
            problems = settings ? CheckSettingFiles(*settings, environment) : std::vector<std::string>{problem};
        }
    });
    if (!problems.empty()) {
        if (!times) {
            LogUsage();
            return 0;
        }
        for (const auto& problem : problems) {
            HVLLogging::LogError(HVLLogEntry("OSKA Session Handler: unusable setting ") << problem);
        }
        return kExitConfigurationError;
    }

    // Created before a wrong argument count is acted on, so a usage error still starts and
    // releases the crypto library and the authentic-time client.
    std::shared_ptr<SessionCryptoIf> sessionCrypto;
    try {
        sessionCrypto = std::make_shared<SessionCrypto>(kTrustStoreId, settings->crypto);
    } catch (const std::exception& error) {
        HVLLogging::LogError(HVLLogEntry("OSKA Session Handler: trust store unusable: ") << error.what());
        return kExitStartFailure;
    }
    std::shared_ptr<OskaSessionIdProviderIf> idProvider = std::make_shared<OskaSessionIdProvider>(
        OskaAuthTimeRaskoClientIf::Create(settings->clientConfigurationFile), &SystemClockNow);

    if (!times) {
        LogUsage();
        idProvider.reset();
        sessionCrypto.reset();
        return 0;
    }

    auto dispatcher = std::make_shared<fsm::EventDispatcher>(kDispatcherName, true);

    const ProcessLifecycleAdapterFactory lifecycleAdapterFactory(settings->lifecycle);
    const OskaKeyAgreementFactory keyAgreementFactory;
    const OskaBackEndInitiatedDhFactory backEndInitiatedDhFactory;
    const OskaSessionExpiryTimerFactory expiryTimerFactory;

    auto sessionHandler = std::make_shared<OskaSessionHandlerFsm>(
        lifecycleAdapterFactory, std::move(sessionCrypto), std::move(idProvider), keyAgreementFactory,
        backEndInitiatedDhFactory, expiryTimerFactory, times->authenticTimeJitter, times->dh0FreshnessTimeframe,
        ProductionComponentMakers(*settings), settings->timing);
    sessionHandler->Start(dispatcher);
    if (!dispatcher->GetAsyncEventQueue()) {
        // Without the queue SIGTERM could never reach the session handler.
        HVLLogging::LogFatal("OSKA Session Handler: cannot start without the asynchronous event queue, exiting");
        sessionHandler->StopFsm();
        sessionHandler.reset();
        dispatcher.reset();
        return 1;
    }

    if (!dispatcher->DispatchEvents()) HVLLogging::LogError("Dispatcher Error!");
    HVLLogging::LogDebug("OSKA Session Handler Service STOPPED!");

    sessionHandler.reset();
    dispatcher.reset();
    return 0;
}

}  // namespace oska::session_handler

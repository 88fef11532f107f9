#include "oska/session_handler/OskaSessionHandlerMain.h"

#include <chrono>
#include <iostream>
#include <memory>

#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"
#include "oska/Version.h"
#include "oska/session_handler/CommandLine.h"
#include "session_crypto/SessionCryptoIf.h"
#include "session_handler/OskaBackEndInitiatedDhFactory.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "session_handler/OskaSessionExpiryTimerFactory.h"
#include "session_handler/OskaSessionHandlerFsm.h"
#include "session_handler/OskaSessionIdProviderIf.h"
#include "session_handler/ProcessLifecycleAdapterFactory.h"

namespace oska::session_handler {

namespace {

constexpr const char* kLoggingContextId = "OSKA-SESSION";
constexpr const char* kTrustStoreId = "OSKA";
constexpr const char* kDispatcherName = "OSKA-SH-Dispatcher";

TimeStamp::TimePoint SystemClockNow() { return std::chrono::system_clock::now(); }

}  // namespace

int OskaSessionHandlerMain(int argc, char** argv) {
    using hvl_logging::HVLLogEntry;
    using hvl_logging::HVLLogging;

    if (const auto status = AnswerOptionRequest(argc, argv, std::cout, std::cerr)) return *status;

    HVLLogging::InitLogging(kLoggingContextId);
    HVLLogging::LogInfo("OSKA Session Handler Service started!");
    HVLLogging::LogInfo(HVLLogEntry("OSKA Session Handler version: ") << oska::kServiceVersionText);

    // Created before the command line is examined, so a usage error still starts and
    // releases the crypto library and the authentic-time client.
    std::shared_ptr<SessionCryptoIf> sessionCrypto = SessionCryptoIf::Create(kTrustStoreId);
    std::shared_ptr<OskaSessionIdProviderIf> idProvider = OskaSessionIdProviderIf::Create(&SystemClockNow);

    const auto times = ParseCommandLine(argc, argv);
    if (!times) {
        LogUsage();
        idProvider.reset();
        sessionCrypto.reset();
        return 0;
    }

    auto dispatcher = std::make_shared<fsm::EventDispatcher>(kDispatcherName, true);

    const ProcessLifecycleAdapterFactory lifecycleAdapterFactory;
    const OskaKeyAgreementFactory keyAgreementFactory;
    const OskaBackEndInitiatedDhFactory backEndInitiatedDhFactory;
    const OskaSessionExpiryTimerFactory expiryTimerFactory;

    auto sessionHandler = std::make_shared<OskaSessionHandlerFsm>(
        lifecycleAdapterFactory, std::move(sessionCrypto), std::move(idProvider), keyAgreementFactory,
        backEndInitiatedDhFactory, expiryTimerFactory, times->authenticTimeJitter, times->dh0FreshnessTimeframe);
    sessionHandler->Start(dispatcher);

    if (!dispatcher->DispatchEvents()) HVLLogging::LogError("Dispatcher Error!");
    HVLLogging::LogDebug("OSKA Session Handler Service STOPPED!");

    sessionHandler.reset();
    dispatcher.reset();
    return 0;
}

}  // namespace oska::session_handler

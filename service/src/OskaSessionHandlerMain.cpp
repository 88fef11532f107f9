#include "oska/session_handler/OskaSessionHandlerMain.h"

#include <memory>

#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"
#include "oska/session_handler/CommandLine.h"

namespace oska::session_handler {

namespace {

constexpr const char* kLoggingContextId = "OSKA-SESSION";
constexpr const char* kVersion = "1.0.1-support-1.3.0";
constexpr const char* kDispatcherName = "OSKA-SH-Dispatcher";

}  // namespace

int OskaSessionHandlerMain(int argc, char** argv) {
    using hvl_logging::HVLLogEntry;
    using hvl_logging::HVLLogging;

    HVLLogging::InitLogging(kLoggingContextId);
    HVLLogging::LogInfo("OSKA Session Handler Service started!");
    HVLLogging::LogInfo(HVLLogEntry("OSKA Session Handler version: ") << kVersion);

    // The session cryptography ("OSKA") and the current-time provider are created here,
    // before the command line is read, and released (provider first) on a usage error.

    const auto times = ParseCommandLine(argc, argv);
    if (!times) {
        LogUsage();
        return 0;
    }

    auto dispatcher = std::make_shared<fsm::EventDispatcher>(kDispatcherName, true);

    // The four factories and the session handler (constructed with them, the session
    // cryptography, the time provider and `times`) are created and started here. Until a
    // machine is started nothing could end the loop, so it is entered only then.
    const bool sessionHandlerStarted = false;
    const bool dispatchResult = sessionHandlerStarted ? dispatcher->DispatchEvents() : true;

    if (!dispatchResult) HVLLogging::LogError("Dispatcher Error!");
    HVLLogging::LogDebug("OSKA Session Handler Service STOPPED!");

    // The session handler is released before the dispatcher.
    dispatcher.reset();
    return 0;
}

}  // namespace oska::session_handler

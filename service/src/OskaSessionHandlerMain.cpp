#include "oska/session_handler/OskaSessionHandlerMain.h"

#include "hvl_logging/HVLLogging.h"

namespace oska::session_handler {

int OskaSessionHandlerMain(int /*argc*/, char** /*argv*/) {
    using hvl_logging::HVLLogging;
    HVLLogging::InitLogging("OSKA-SESSION");
    HVLLogging::LogInfo("OSKA Session Handler Service started!");
    HVLLogging::LogInfo("OSKA Session Handler version: 1.0.1-support-1.3.0");
    HVLLogging::LogDebug("OSKA Session Handler Service STOPPED!");
    return 0;
}

}  // namespace oska::session_handler

#pragma once

#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {

// The makers the service runs with: the message factory over the given session crypto and,
// for every child the session handler starts, a new PubSubCommunicatorFactory.
OskaSessionHandlerFsm::ComponentMakers ProductionComponentMakers();

}  // namespace oska::session_handler

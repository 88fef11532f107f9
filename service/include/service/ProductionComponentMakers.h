#pragma once

#include "service/ServiceSettings.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {

// The makers one vehicle runs with: the message factory over the given session crypto and
// the vehicle's stores and, for every child the session handler starts, a new
// PubSubCommunicatorFactory over the vehicle's broker settings and its one
// TransactionTypeGate, made here and shared by all of its connectors.
OskaSessionHandlerFsm::ComponentMakers ProductionComponentMakers(const VehicleSettings& vehicle);

}  // namespace oska::session_handler

#pragma once

#include "dornek/sec/crypto/CryptoSettings.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {

// The makers the service runs with: the message factory over the given session crypto and
// the vehicle's stores and, for every child the session handler starts, a new
// PubSubCommunicatorFactory.
OskaSessionHandlerFsm::ComponentMakers ProductionComponentMakers(const dornek::sec::crypto::CryptoSettings& crypto);

}  // namespace oska::session_handler

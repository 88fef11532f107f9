#pragma once

namespace ara::detail {

// Sends one service-manager notification (for example "READY=1"). 0 when it was sent or
// when no service manager listens (NOTIFY_SOCKET unset); a negative errno value otherwise.
int NotifyServiceManager(const char* state);

}  // namespace ara::detail

#pragma once

#include <string>

namespace ara::detail {

// The socket of the service manager's notification protocol for the whole process (one
// process has one service manager); empty: none.
void SetServiceManagerSocket(std::string path);

// Sends one service-manager notification (for example "READY=1"). 0 when it was sent or
// when no service manager listens (no socket configured); a negative errno value otherwise.
[[nodiscard]] int NotifyServiceManager(const char* state);

// The same over one socket kept for the life of the process, for notifications sent again
// and again (the alive indication): one system call each instead of sd_notify's eleven.
[[nodiscard]] int NotifyServiceManagerRepeatedly(const char* state);

// The same without ever waiting: a full socket queue drops the notification (-EAGAIN).
// For callers on the event loop, which must not stall behind a slow service manager.
[[nodiscard]] int NotifyServiceManagerWithoutWaiting(const std::string& state);

}  // namespace ara::detail

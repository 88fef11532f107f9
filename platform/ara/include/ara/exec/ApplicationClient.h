#pragma once

#include <string>

namespace ara::exec {

enum class ApplicationState : int {
    kRunning = 0,
    kTerminating = 1,
};

// Names the service manager's notification socket for every report of the process: the
// NOTIFY_SOCKET that systemd passed, read once at the process's root. Empty (the default,
// outside a service manager): every report succeeds without effect.
void ConfigureServiceManager(std::string notifySocket);

// Reports the application state to the service manager: kRunning sends "READY=1",
// kTerminating sends "STOPPING=1" over the configured socket. Outside a service manager
// reporting succeeds without effect.
class ApplicationClient {
public:
    ApplicationClient() = default;
    virtual ~ApplicationClient() = default;

    // 0 on success; a negative errno value when the notification could not be sent.
    [[nodiscard]] virtual int ReportApplicationState(ApplicationState state);
};

// Sends one free-text status line ("STATUS=<text>", what `systemctl status` shows). Line
// breaks are replaced by blanks. Never waits: called on the event loop, it drops the line
// (-EAGAIN) rather than stall behind a service manager that does not read. 0 on success or
// without a service manager; a negative errno value when it could not be sent.
[[nodiscard]] int ReportStatusText(const std::string& text);

}  // namespace ara::exec

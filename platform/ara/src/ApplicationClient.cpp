/*
 * Turns application states and status text into the service manager's notification strings and
 * returns the notifier's result unchanged.
 */
#include "ara/exec/ApplicationClient.h"

#include <cerrno>
#include <utility>

#include "SystemdNotifier.h"

namespace ara::exec {

void ConfigureServiceManager(std::string notifySocket) { detail::SetServiceManagerSocket(std::move(notifySocket)); }

int ApplicationClient::ReportApplicationState(ApplicationState state) {
    switch (state) {
        case ApplicationState::kRunning:
            return detail::NotifyServiceManager("READY=1");
        case ApplicationState::kTerminating:
            return detail::NotifyServiceManager("STOPPING=1");
    }
    // Reached only by a value outside the enumerators, such as 2 cast to ApplicationState; nothing
    // is sent then.
    return -EINVAL;
}

int ReportStatusText(const std::string& text) {
    std::string line = "STATUS=" + text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return detail::NotifyServiceManagerWithoutWaiting(line);
}

}  // namespace ara::exec

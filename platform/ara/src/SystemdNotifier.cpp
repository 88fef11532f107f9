#include "SystemdNotifier.h"

#include <systemd/sd-daemon.h>

namespace ara::detail {

int NotifyServiceManager(const char* state) {
    // sd_notify: > 0 sent, 0 no NOTIFY_SOCKET, < 0 -errno. The environment is kept so that
    // every later notification reaches the service manager as well.
    const int result = ::sd_notify(0, state);
    return result < 0 ? result : 0;
}

}  // namespace ara::detail

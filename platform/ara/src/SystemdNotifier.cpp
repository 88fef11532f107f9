#include "SystemdNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <systemd/sd-daemon.h>

namespace ara::detail {

int NotifyServiceManager(const char* state) {
    // sd_notify: > 0 sent, 0 no NOTIFY_SOCKET, < 0 -errno. The environment is kept so that
    // every later notification reaches the service manager as well.
    const int result = ::sd_notify(0, state);
    return result < 0 ? result : 0;
}

int NotifyServiceManagerWithoutWaiting(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof(address.sun_path) || (path[0] != '/' && path[0] != '@')) return -EINVAL;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    const int error = sent < 0 ? -errno : 0;
    ::close(fd);
    return error;
}

}  // namespace ara::detail

#include "SystemdNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <systemd/sd-daemon.h>

namespace ara::detail {
namespace {

// The service manager's address from NOTIFY_SOCKET, read at every call as sd_notify reads
// it: 0 when none is set, 1 when `address` holds it, -EINVAL when it is not a socket path.
int ServiceManagerAddress(sockaddr_un& address, socklen_t& size) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return 0;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof(address.sun_path) || (path[0] != '/' && path[0] != '@')) return -EINVAL;
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    return 1;
}

// One unbound datagram socket for the life of the process. An alive indication twice a
// second then costs one system call; sd_notify opens a socket, sizes its buffer, asks for
// four ids and closes it again, eleven calls, which made most of the idle service's.
int KeptSocket() {
    static std::mutex mutex;
    static int kept = -1;
    std::lock_guard lock(mutex);
    if (kept < 0) {
        kept = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (kept < 0) return -errno;
    }
    return kept;
}

int SendOverKeptSocket(const char* state, std::size_t length, int flags) {
    sockaddr_un address{};
    socklen_t size = 0;
    const int found = ServiceManagerAddress(address, size);
    if (found <= 0) return found;
    const int fd = KeptSocket();
    if (fd < 0) return fd;
    const ssize_t sent =
        ::sendto(fd, state, length, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
    return sent < 0 ? -errno : 0;
}

}  // namespace

int NotifyServiceManager(const char* state) {
    // sd_notify: > 0 sent, 0 no NOTIFY_SOCKET, < 0 -errno. The environment is kept so that
    // every later notification reaches the service manager as well.
    const int result = ::sd_notify(0, state);
    return result < 0 ? result : 0;
}

int NotifyServiceManagerRepeatedly(const char* state) { return SendOverKeptSocket(state, std::strlen(state), 0); }

int NotifyServiceManagerWithoutWaiting(const std::string& state) {
    return SendOverKeptSocket(state.data(), state.size(), MSG_DONTWAIT);
}

}  // namespace ara::detail

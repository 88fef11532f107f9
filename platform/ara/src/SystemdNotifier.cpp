#include "SystemdNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

namespace ara::detail {
namespace {

struct ServiceManagerSocket {
    std::mutex mutex;
    std::string path;
};

ServiceManagerSocket& ConfiguredSocket() {
    static ServiceManagerSocket socket;
    return socket;
}

// The service manager's address as the process's root configured it: 0 when none is set,
// 1 when `address` holds it, -EINVAL when it is not a socket path.
int ServiceManagerAddress(sockaddr_un& address, socklen_t& size) {
    std::string path;
    {
        auto& configured = ConfiguredSocket();
        std::lock_guard lock(configured.mutex);
        path = configured.path;
    }
    if (path.empty()) return 0;
    const std::size_t length = path.size();
    if (length >= sizeof(address.sun_path) || (path[0] != '/' && path[0] != '@')) return -EINVAL;
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), length);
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

void SetServiceManagerSocket(std::string path) {
    auto& configured = ConfiguredSocket();
    std::lock_guard lock(configured.mutex);
    configured.path = std::move(path);
}

int NotifyServiceManager(const char* state) { return SendOverKeptSocket(state, std::strlen(state), 0); }

int NotifyServiceManagerRepeatedly(const char* state) { return SendOverKeptSocket(state, std::strlen(state), 0); }

int NotifyServiceManagerWithoutWaiting(const std::string& state) {
    return SendOverKeptSocket(state.data(), state.size(), MSG_DONTWAIT);
}

}  // namespace ara::detail

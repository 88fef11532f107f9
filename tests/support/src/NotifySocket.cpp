/*
 * Receives datagrams on a Unix socket that it binds itself, at a file path or, for a name starting
 * with '@', in Linux's abstract namespace. That first character decides how the address is built
 * and whether there is a file to remove. Waiting for a text is repeated receiving against one
 * deadline.
 */
#include "oska_test/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace oska_test {

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("notify socket: socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path_.string();
    if (name.empty() || name.size() >= sizeof(address.sun_path))
        throw std::runtime_error("notify socket path unusable");
    std::memcpy(address.sun_path, name.data(), name.size());
    if (Abstract()) {
        address.sun_path[0] = '\0';  // the name's bytes after the NUL, no terminator
    } else {
        ::unlink(path_.c_str());
    }
    // The size delimits an abstract name, so a NUL counted here would become part of it: "@oska"
    // takes 5 bytes, while "/tmp/n" takes 6 plus its terminator.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (Abstract() ? 0 : 1));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(fd_);
        throw std::runtime_error("notify socket: bind failed");
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    if (!Abstract()) ::unlink(path_.c_str());
}

bool NotifySocket::Abstract() const { return path_.native().starts_with('@'); }

// Takes one datagram per call and cuts it at 4096 bytes. A timeout and a failed call both give
// nullopt; an empty datagram gives an empty string.
std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t received = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (received < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(received));
}

bool NotifySocket::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A message without the text is consumed here, so a later call cannot find it.
        auto message = Receive(left);
        if (message && message->find(text) != std::string::npos) return true;
    }
}

}  // namespace oska_test

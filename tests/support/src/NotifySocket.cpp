/*
 * Binds a Unix datagram socket at a given path and hands the datagrams sent there to a test. The
 * constructor creates and binds it, Receive waits for one datagram, and WaitFor repeats Receive
 * until one contains a text or the time is up. The destructor closes the descriptor and removes
 * the path.
 */
#include "oska_test/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace oska_test {

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("notify socket: socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, because strcpy also writes the terminating zero.
    if (path_.string().size() >= sizeof(address.sun_path)) throw std::runtime_error("notify socket path too long");
    std::strcpy(address.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("notify socket: bind failed");
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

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
        auto message = Receive(left);
        // Datagrams without the text are consumed and dropped, so a later call cannot find them.
        if (message && message->find(text) != std::string::npos) return true;
    }
}

}  // namespace oska_test

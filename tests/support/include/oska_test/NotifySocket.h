#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace oska_test {

// The receiving end of the service manager notification protocol: a datagram socket at
// `path`, or in the abstract namespace when `path` starts with '@' (as systemd names it);
// hand its path to a child as NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(std::filesystem::path path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // One datagram, or nothing when none arrives within the time-out.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout);
    // Receives until a datagram contains `text`; false on time-out.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);

private:
    bool Abstract() const;

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace oska_test

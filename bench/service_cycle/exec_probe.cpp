// The start-up floor of oska-session-service: a program linked against the same libraries
// that reports READY=1 the moment its main runs. bench/service_cycle/service_cycle.py
// times exec to READY=1 of both.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return 1;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    const char ready[] = "READY=1";
    const auto sent = ::sendto(fd, ready, sizeof(ready) - 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::close(fd);
    return sent < 0 ? 1 : 0;
}

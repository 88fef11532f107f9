#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

namespace oska_test {

// 127.0.0.1:port as a socket address.
sockaddr_in LoopbackAddress(std::uint16_t port);
// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreeLoopbackPort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForListener(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace oska_test

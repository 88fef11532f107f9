#pragma once

#include <stdexcept>
#include <string>

namespace zul {

// Errors the library reports to service listeners; copyable with its text.
class ZulException : public std::runtime_error {
public:
    explicit ZulException(const std::string& what) : std::runtime_error(what) {}
};

// A request could not reach the service (refused, reset, timed out). The library treats
// the service as disconnected when one of these occurs.
class ZulConnectionError : public ZulException {
public:
    explicit ZulConnectionError(const std::string& what) : ZulException(what) {}
};

}  // namespace zul

#pragma once

#include <functional>
#include <memory>

#include "zul/ZulException.h"

namespace zul {

// Handlers for one service type, called on the library's request executor thread:
// connected with a fresh service object each time it becomes reachable, disconnected
// when it is lost, error when it cannot even be looked up (configuration, registry).
template <typename T>
class ServiceListener {
public:
    using Connected = std::function<void(std::shared_ptr<T>)>;
    using Disconnected = std::function<void()>;
    using Error = std::function<void(ZulException)>;

    ServiceListener(Connected connected, Disconnected disconnected, Error error)
        : onConnected(std::move(connected)), onDisconnected(std::move(disconnected)), onError(std::move(error)) {}

    Connected onConnected;
    Disconnected onDisconnected;
    Error onError;
};

}  // namespace zul

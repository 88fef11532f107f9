#pragma once

#include <memory>

namespace zeo_connector {
class ZeoConnector;
class ZeoSessionCallbackIf;
class ZeoPubSubCallbackIf;
}  // namespace zeo_connector

namespace oska::session_handler {

// Builds the vehicle connector instance of one pub/sub communicator.
class ZeoConnectorFactoryIf {
public:
    virtual ~ZeoConnectorFactoryIf() = default;
    virtual std::shared_ptr<zeo_connector::ZeoConnector> Create(
        zeo_connector::ZeoSessionCallbackIf* sessionCallback,
        zeo_connector::ZeoPubSubCallbackIf* pubSubCallback) const = 0;
};

}  // namespace oska::session_handler

#pragma once

#include "oska_ports/ZeoConnectorFactoryIf.h"

namespace oska::session_handler {

// The production connector: settings from the environment, the process-wide gate.
class ZeoConnectorFactory : public ZeoConnectorFactoryIf {
public:
    std::shared_ptr<zeo_connector::ZeoConnector> Create(
        zeo_connector::ZeoSessionCallbackIf* sessionCallback,
        zeo_connector::ZeoPubSubCallbackIf* pubSubCallback) const override;
};

}  // namespace oska::session_handler

#pragma once

#include "oska_ports/PubSubCommunicatorFactoryIf.h"

namespace oska::session_handler {

class PubSubCommunicatorFactory : public PubSubCommunicatorFactoryIf {
public:
    std::shared_ptr<OskaPubSubCommunicatorIf> Create(
        std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory) const override;
};

}  // namespace oska::session_handler

#pragma once

#include <memory>

namespace oska::session_handler {

class OskaPubSubCommunicatorIf;
class ZeoConnectorFactoryIf;

// Builds the communicator of one key agreement or backend-initiated DH, on a connector
// made by the given connector factory.
class PubSubCommunicatorFactoryIf {
public:
    virtual ~PubSubCommunicatorFactoryIf() = default;
    virtual std::shared_ptr<OskaPubSubCommunicatorIf> Create(
        std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory) const = 0;
};

}  // namespace oska::session_handler

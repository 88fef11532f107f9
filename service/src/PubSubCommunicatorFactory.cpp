#include "service/PubSubCommunicatorFactory.h"

#include "service/OskaPubSubCommunicator.h"

namespace oska::session_handler {

std::shared_ptr<OskaPubSubCommunicatorIf> PubSubCommunicatorFactory::Create(
    std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory) const {
    return std::make_shared<OskaPubSubCommunicator>(std::move(connectorFactory), "OskaPubSubCommunicator");
}

}  // namespace oska::session_handler

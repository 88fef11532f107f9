/*
 * Creates a new communicator on each call, passing on the caller's connector factory reference
 * together with a fixed text.
 */
#include "session_handler/PubSubCommunicatorFactory.h"

#include "session_handler/OskaPubSubCommunicator.h"

namespace oska::session_handler {

std::shared_ptr<OskaPubSubCommunicatorIf> PubSubCommunicatorFactory::Create(
    std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory) const {
    return std::make_shared<OskaPubSubCommunicator>(std::move(connectorFactory), "OskaPubSubCommunicator");
}

}  // namespace oska::session_handler

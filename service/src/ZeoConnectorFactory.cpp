#include "service/ZeoConnectorFactory.h"

#include "zeo_connector/ZeoConnector.h"

namespace oska::session_handler {

std::shared_ptr<zeo_connector::ZeoConnector> ZeoConnectorFactory::Create(
    zeo_connector::ZeoSessionCallbackIf* sessionCallback, zeo_connector::ZeoPubSubCallbackIf* pubSubCallback) const {
    return std::make_shared<zeo_connector::ZeoConnector>(sessionCallback, pubSubCallback);
}

}  // namespace oska::session_handler

/*
 * Builds publish/subscribe communicators that each get their own connector factory, made from the
 * same broker settings and one shared transaction type gate.
 */
#include "service/PubSubCommunicatorFactory.h"

#include <utility>

#include "service/OskaPubSubCommunicator.h"
#include "service/ZeoConnectorFactory.h"

namespace oska::session_handler {

PubSubCommunicatorFactory::PubSubCommunicatorFactory(zeo_connector::ZeoConnectorSettings settings,
                                                     std::shared_ptr<zeo_connector::TransactionTypeGate> gate)
    : settings_(std::move(settings)), gate_(std::move(gate)) {}

// The gate pointer is copied, so communicators from repeated calls go through the same gate
// object.
std::shared_ptr<OskaPubSubCommunicatorIf> PubSubCommunicatorFactory::Create() const {
    return std::make_shared<OskaPubSubCommunicator>(std::make_shared<ZeoConnectorFactory>(settings_, gate_),
                                                    "OskaPubSubCommunicator");
}

}  // namespace oska::session_handler

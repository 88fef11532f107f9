/*
 * Creates connectors that share one transaction type gate. Each connector is allocated together
 * with a reference to the gate, and the caller receives a pointer to the connector alone that
 * still keeps the pair alive.
 */
#include "service/ZeoConnectorFactory.h"

#include <utility>

#include "zeo_connector/ZeoConnector.h"

namespace oska::session_handler {
namespace {

// A connector and the gate it refers to, released together: the gate outlives every
// connector of its vehicle.
struct ConnectorWithGate {
    ConnectorWithGate(std::shared_ptr<zeo_connector::TransactionTypeGate> sharedGate,
                      zeo_connector::ZeoSessionCallbackIf* sessionCallback,
                      zeo_connector::ZeoPubSubCallbackIf* pubSubCallback,
                      const zeo_connector::ZeoConnectorSettings& settings)
        : gate(std::move(sharedGate)), connector(sessionCallback, pubSubCallback, settings, *gate) {}

    // Must stay declared before the connector: members are built in this order and destroyed in
    // reverse, so the gate exists for the connector's whole life.
    std::shared_ptr<zeo_connector::TransactionTypeGate> gate;
    zeo_connector::ZeoConnector connector;
};

}  // namespace

ZeoConnectorFactory::ZeoConnectorFactory(zeo_connector::ZeoConnectorSettings settings,
                                         std::shared_ptr<zeo_connector::TransactionTypeGate> gate)
    : settings_(std::move(settings)), gate_(std::move(gate)) {}

std::shared_ptr<zeo_connector::ZeoConnector> ZeoConnectorFactory::Create(
    zeo_connector::ZeoSessionCallbackIf* sessionCallback, zeo_connector::ZeoPubSubCallbackIf* pubSubCallback) const {
    auto both = std::make_shared<ConnectorWithGate>(gate_, sessionCallback, pubSubCallback, settings_);
    // Shares ownership of the pair but points at its connector, so releasing the last copy
    // destroys both.
    return {both, &both->connector};
}

}  // namespace oska::session_handler

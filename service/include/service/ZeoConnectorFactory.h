#pragma once

#include <memory>

#include "service/ZeoConnectorFactoryIf.h"
#include "zeo_connector/TransactionTypeGate.h"
#include "zeo_connector/ZeoConnectorSettings.h"

namespace oska::session_handler {

// The production connector: one vehicle's broker settings and its gate, both made by the
// composition root.
class ZeoConnectorFactory : public ZeoConnectorFactoryIf {
public:
    ZeoConnectorFactory(zeo_connector::ZeoConnectorSettings settings,
                        std::shared_ptr<zeo_connector::TransactionTypeGate> gate);

    std::shared_ptr<zeo_connector::ZeoConnector> Create(
        zeo_connector::ZeoSessionCallbackIf* sessionCallback,
        zeo_connector::ZeoPubSubCallbackIf* pubSubCallback) const override;

private:
    zeo_connector::ZeoConnectorSettings settings_;
    std::shared_ptr<zeo_connector::TransactionTypeGate> gate_;
};

}  // namespace oska::session_handler

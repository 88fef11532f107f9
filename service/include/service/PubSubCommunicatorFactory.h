#pragma once

#include <memory>

#include "oska_ports/PubSubCommunicatorFactoryIf.h"
#include "zeo_connector/TransactionTypeGate.h"
#include "zeo_connector/ZeoConnectorSettings.h"

namespace oska::session_handler {

// The production communicators of one vehicle: each one it makes gets a ZeoConnectorFactory
// of its own over the vehicle's broker settings and its gate, which all of them share.
class PubSubCommunicatorFactory : public PubSubCommunicatorFactoryIf {
public:
    PubSubCommunicatorFactory(zeo_connector::ZeoConnectorSettings settings,
                              std::shared_ptr<zeo_connector::TransactionTypeGate> gate);

    std::shared_ptr<OskaPubSubCommunicatorIf> Create() const override;

private:
    zeo_connector::ZeoConnectorSettings settings_;
    std::shared_ptr<zeo_connector::TransactionTypeGate> gate_;
};

}  // namespace oska::session_handler

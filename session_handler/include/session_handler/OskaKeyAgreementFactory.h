#pragma once

#include <memory>
#include <utility>

#include "oska_ports/OskaKeyAgreementFactoryIf.h"
#include "oska_ports/ZeoConnectorFactoryIf.h"

namespace oska::session_handler {

class OskaKeyAgreementFactory : public OskaKeyAgreementFactoryIf {
public:
    // Every machine it builds creates its vehicle connector through `connectorFactory`.
    explicit OskaKeyAgreementFactory(std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory)
        : connectorFactory_(std::move(connectorFactory)) {}

    std::shared_ptr<OskaKeyAgreementIf> Create(std::shared_ptr<SessionCryptoIf> sessionCrypto,
                                               std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                                               std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
                                               std::shared_ptr<MessageFactoryIf> messageFactory) const override;

private:
    std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory_;
};

}  // namespace oska::session_handler

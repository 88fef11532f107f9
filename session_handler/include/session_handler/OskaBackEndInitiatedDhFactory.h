#pragma once

#include <memory>
#include <utility>

#include "oska_ports/OskaBackEndInitiatedDhFactoryIf.h"
#include "oska_ports/ZeoConnectorFactoryIf.h"

namespace oska::session_handler {

class OskaBackEndInitiatedDhFactory : public OskaBackEndInitiatedDhFactoryIf {
public:
    // Every machine it builds creates its vehicle connector through `connectorFactory`.
    explicit OskaBackEndInitiatedDhFactory(std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory)
        : connectorFactory_(std::move(connectorFactory)) {}

    std::shared_ptr<OskaBackEndInitiatedDhIf> Create(
        std::shared_ptr<OskaSessionIdProviderIf> idProvider,
        std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
        std::shared_ptr<MessageFactoryIf> messageFactory, std::chrono::nanoseconds authenticTimeJitter,
        std::chrono::nanoseconds dh0FreshnessTimeframe) const override;

private:
    std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory_;
};

}  // namespace oska::session_handler

/*
 * Lets the session handler obtain its DH0-waiting child through an interface, without naming the
 * concrete machine.
 */
#pragma once

#include <chrono>
#include <memory>

#include "oska_ports/OskaBackEndInitiatedDhFactoryIf.h"

namespace oska::session_handler {

class OskaBackEndInitiatedDhFactory : public OskaBackEndInitiatedDhFactoryIf {
public:
    // Both durations have the same type, so swapping jitter and freshness timeframe would still
    // compile.
    std::shared_ptr<OskaBackEndInitiatedDhIf> Create(
        std::shared_ptr<OskaSessionIdProviderIf> idProvider,
        std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
        std::shared_ptr<MessageFactoryIf> messageFactory, std::chrono::nanoseconds authenticTimeJitter,
        std::chrono::nanoseconds dh0FreshnessTimeframe) const override;
};

}  // namespace oska::session_handler

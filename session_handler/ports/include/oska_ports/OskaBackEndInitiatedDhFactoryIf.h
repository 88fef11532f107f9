/*
 * Abstract creation point for the machine that waits for a DH0; the result gets its dispatcher,
 * parent and report id only later, through Start.
 */
#pragma once

#include <chrono>
#include <memory>

#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/SessionCryptoIf.h"

namespace oska::session_handler {

class OskaBackEndInitiatedDhIf;
class OskaSessionIdProviderIf;
class PubSubCommunicatorFactoryIf;

// Builds one DH0 waiter per attempt; every retry gets a new instance.
class OskaBackEndInitiatedDhFactoryIf {
public:
    virtual ~OskaBackEndInitiatedDhFactoryIf() = default;
    // The two durations share one type, so swapped arguments would still compile: jitter comes
    // first, as in MessageFactoryIf::HandleDH0Message.
    virtual std::shared_ptr<OskaBackEndInitiatedDhIf> Create(
        std::shared_ptr<OskaSessionIdProviderIf> idProvider,
        std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
        std::shared_ptr<MessageFactoryIf> messageFactory, std::chrono::nanoseconds authenticTimeJitter,
        std::chrono::nanoseconds dh0FreshnessTimeframe) const = 0;
};

}  // namespace oska::session_handler

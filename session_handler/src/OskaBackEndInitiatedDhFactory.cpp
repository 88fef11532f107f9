/*
 * Builds the machine that waits for DH0 and returns it as its interface, so callers need not know
 * the concrete type; it has to be owned by a shared_ptr, because it calls shared_from_this when it
 * clears its queued events.
 */
#include "session_handler/OskaBackEndInitiatedDhFactory.h"

#include "session_handler/OskaBackEndInitiatedDh.h"

namespace oska::session_handler {

std::shared_ptr<OskaBackEndInitiatedDhIf> OskaBackEndInitiatedDhFactory::Create(
    std::shared_ptr<OskaSessionIdProviderIf> idProvider,
    std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
    std::shared_ptr<MessageFactoryIf> messageFactory, std::chrono::nanoseconds authenticTimeJitter,
    std::chrono::nanoseconds dh0FreshnessTimeframe) const {
    return std::make_shared<OskaBackEndInitiatedDh>(std::move(idProvider), std::move(pubSubCommunicatorFactory),
                                                    std::move(messageFactory), authenticTimeJitter,
                                                    dh0FreshnessTimeframe);
}

}  // namespace oska::session_handler

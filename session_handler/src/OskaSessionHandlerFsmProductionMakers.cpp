// The production makers, kept apart from the machine so that building the machine with
// other makers does not pull the message and broker components into the link.
#include "messages/MessageFactoryIf.h"
#include "session_handler/OskaSessionHandlerFsm.h"
#include "session_handler/PubSubCommunicatorFactory.h"

namespace oska::session_handler {

OskaSessionHandlerFsm::OskaSessionHandlerFsm(const ProcessLifecycleAdapterFactoryIf& lifecycleAdapterFactory,
    std::shared_ptr<SessionCryptoIf> sessionCrypto, std::shared_ptr<OskaSessionIdProviderIf> idProvider,
    const OskaKeyAgreementFactoryIf& keyAgreementFactory,
    const OskaBackEndInitiatedDhFactoryIf& backEndInitiatedDhFactory,
    const OskaSessionExpiryTimerFactoryIf& expiryTimerFactory, std::chrono::nanoseconds authenticTimeJitter,
    std::chrono::nanoseconds dh0FreshnessTimeframe)
    : OskaSessionHandlerFsm(lifecycleAdapterFactory, std::move(sessionCrypto), std::move(idProvider),
          keyAgreementFactory, backEndInitiatedDhFactory, expiryTimerFactory, authenticTimeJitter,
          dh0FreshnessTimeframe,
          ComponentMakers{
              [](std::shared_ptr<SessionCryptoIf> crypto) { return MessageFactoryIf::Create(std::move(crypto)); },
              [] { return std::make_shared<PubSubCommunicatorFactory>(); }})
{
}

}  // namespace oska::session_handler

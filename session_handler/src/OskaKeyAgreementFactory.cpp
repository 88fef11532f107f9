#include "session_handler/OskaKeyAgreementFactory.h"

#include "session_handler/OskaKeyAgreement.h"

namespace oska::session_handler {

std::shared_ptr<OskaKeyAgreementIf> OskaKeyAgreementFactory::Create(
    std::shared_ptr<SessionCryptoIf> sessionCrypto, std::shared_ptr<OskaSessionIdProviderIf> idProvider,
    std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
    std::shared_ptr<MessageFactoryIf> messageFactory) const {
    return std::make_shared<OskaKeyAgreement>(std::move(sessionCrypto), std::move(idProvider),
                                              std::move(pubSubCommunicatorFactory), std::move(messageFactory));
}

}  // namespace oska::session_handler

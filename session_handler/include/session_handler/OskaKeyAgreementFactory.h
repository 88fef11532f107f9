/*
 * Supplies key agreement machines behind an interface; the factory adds no fields, so their
 * collaborators arrive as arguments.
 */
#pragma once

#include <memory>

#include "oska_ports/OskaKeyAgreementFactoryIf.h"

namespace oska::session_handler {

class OskaKeyAgreementFactory : public OskaKeyAgreementFactoryIf {
public:
    // The master session ids are not given here but later, to the machine's Start.
    std::shared_ptr<OskaKeyAgreementIf> Create(std::shared_ptr<SessionCryptoIf> sessionCrypto,
                                               std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                                               std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
                                               std::shared_ptr<MessageFactoryIf> messageFactory) const override;
};

}  // namespace oska::session_handler

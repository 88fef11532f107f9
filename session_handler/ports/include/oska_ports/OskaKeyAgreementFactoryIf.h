#pragma once

#include <memory>

#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/SessionCryptoIf.h"

namespace oska::session_handler {

class OskaKeyAgreementIf;
class OskaSessionIdProviderIf;
class PubSubCommunicatorFactoryIf;

// Builds one key agreement per attempt; every retry gets a new instance.
class OskaKeyAgreementFactoryIf {
public:
    virtual ~OskaKeyAgreementFactoryIf() = default;
    virtual std::shared_ptr<OskaKeyAgreementIf> Create(
        std::shared_ptr<SessionCryptoIf> sessionCrypto, std::shared_ptr<OskaSessionIdProviderIf> idProvider,
        std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
        std::shared_ptr<MessageFactoryIf> messageFactory) const = 0;
};

}  // namespace oska::session_handler

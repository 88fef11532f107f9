#include "service/ProductionComponentMakers.h"

#include "ara/exec/ApplicationClient.h"
#include "messages/MessageFactory.h"
#include "oska_ports/MessageFactoryIf.h"
#include "service/PubSubCommunicatorFactory.h"

namespace oska::session_handler {

OskaSessionHandlerFsm::ComponentMakers ProductionComponentMakers(const dornek::sec::crypto::CryptoSettings& crypto) {
    return OskaSessionHandlerFsm::ComponentMakers{
        [crypto](std::shared_ptr<SessionCryptoIf> sessionCrypto) -> std::shared_ptr<MessageFactoryIf> {
            return std::make_shared<MessageFactory>(std::move(sessionCrypto), crypto);
        },
        [] { return std::make_shared<PubSubCommunicatorFactory>(); },
        // A status line the service manager does not take is only not shown; the outcome
        // lines go to the log anyway.
        [](const std::string& line) { static_cast<void>(ara::exec::ReportStatusText(line)); }};
}

}  // namespace oska::session_handler

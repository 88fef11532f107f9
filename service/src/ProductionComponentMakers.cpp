#include "session_handler/ProductionComponentMakers.h"

#include "messages/MessageFactoryIf.h"
#include "session_handler/PubSubCommunicatorFactory.h"

namespace oska::session_handler {

OskaSessionHandlerFsm::ComponentMakers ProductionComponentMakers()
{
    return OskaSessionHandlerFsm::ComponentMakers{
        [](std::shared_ptr<SessionCryptoIf> crypto) { return MessageFactoryIf::Create(std::move(crypto)); },
        [] { return std::make_shared<PubSubCommunicatorFactory>(); }};
}

}  // namespace oska::session_handler

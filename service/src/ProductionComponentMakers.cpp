#include "session_handler/ProductionComponentMakers.h"

#include "ara/exec/ApplicationClient.h"
#include "messages/MessageFactoryIf.h"
#include "session_handler/PubSubCommunicatorFactory.h"

namespace oska::session_handler {

OskaSessionHandlerFsm::ComponentMakers ProductionComponentMakers()
{
    return OskaSessionHandlerFsm::ComponentMakers{
        [](std::shared_ptr<SessionCryptoIf> crypto) { return MessageFactoryIf::Create(std::move(crypto)); },
        [] { return std::make_shared<PubSubCommunicatorFactory>(); },
        [](const std::string& line) { (void)ara::exec::ReportStatusText(line); }};
}

}  // namespace oska::session_handler

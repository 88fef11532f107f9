#include "service/ProductionComponentMakers.h"

#include <memory>
#include <random>

#include "ara/exec/ApplicationClient.h"
#include "messages/MessageFactory.h"
#include "oska_ports/MessageFactoryIf.h"
#include "service/PubSubCommunicatorFactory.h"
#include "zeo_connector/TransactionTypeGate.h"

namespace oska::session_handler {

namespace {

// Every vehicle its own sequence, so that vehicles started together draw different waits.
std::shared_ptr<RandomSourceIf> VehicleRandomSource() {
    std::random_device device;
    const std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device();
    return std::make_shared<SeededRandomSource>(seed);
}

}  // namespace

OskaSessionHandlerFsm::ComponentMakers ProductionComponentMakers(const VehicleSettings& vehicle) {
    auto gate = std::make_shared<zeo_connector::TransactionTypeGate>(vehicle.gate);
    return OskaSessionHandlerFsm::ComponentMakers{
        [crypto = vehicle.crypto](std::shared_ptr<SessionCryptoIf> sessionCrypto) -> std::shared_ptr<MessageFactoryIf> {
            return std::make_shared<MessageFactory>(std::move(sessionCrypto), crypto);
        },
        [broker = vehicle.broker, gate] { return std::make_shared<PubSubCommunicatorFactory>(broker, gate); },
        // A status line the service manager does not take is only not shown; the outcome
        // lines go to the log anyway.
        [](const std::string& line) { static_cast<void>(ara::exec::ReportStatusText(line)); }, VehicleRandomSource()};
}

}  // namespace oska::session_handler

#include "ara/phm/SupervisionEntity.h"

#include <cstring>
#include <stdexcept>

#include "SystemdNotifier.h"

namespace ara::phm {

SupervisionEntity::SupervisionEntity(const Phm_client_interface& client) : instanceId_(client.InstanceId()) {}

void SupervisionEntity::CheckpointReached(unsigned short /*supervisionEntityId*/, unsigned short /*checkpointId*/) {
    // The service manager supervises the whole process with one watchdog, so every
    // checkpoint of every entity is the same alive indication.
    const int result = detail::NotifyServiceManagerRepeatedly("WATCHDOG=1");
    if (result != 0) {
        throw std::runtime_error(std::string("alive indication for ") + instanceId_ +
                                 " not sent: " + std::strerror(-result));
    }
}

}  // namespace ara::phm

#pragma once

#include <string>

#include "ara/phm/Phm_client.h"

namespace ara::phm {

// Alive supervision of one instance. Each checkpoint is one alive indication to the
// service manager ("WATCHDOG=1"); the service manager's own watchdog interval
// (WatchdogSec=) decides when a missing indication counts as a failure.
class SupervisionEntity {
public:
    explicit SupervisionEntity(const Phm_client_interface& client);
    virtual ~SupervisionEntity() = default;

    // Throws std::runtime_error when the indication could not be sent; succeeds without
    // effect outside a service manager.
    virtual void CheckpointReached(unsigned short supervisionEntityId, unsigned short checkpointId);

    const std::string& InstanceId() const { return instanceId_; }

private:
    std::string instanceId_;
};

}  // namespace ara::phm

#pragma once

#include <string>

#include "ara/phm/Phm_client.h"

namespace ara::phm {

// Health-status channel of one instance. The service manager has no counterpart for
// health status reports, so the channel only records which instance it belongs to.
class HealthChannel {
public:
    explicit HealthChannel(const Phm_client_interface& client);

    const std::string& InstanceId() const { return instanceId_; }

private:
    std::string instanceId_;
};

}  // namespace ara::phm

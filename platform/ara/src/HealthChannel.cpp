/*
 * Copies the instance id, so the channel may outlive its client.
 */
#include "ara/phm/HealthChannel.h"

namespace ara::phm {

HealthChannel::HealthChannel(const Phm_client_interface& client) : instanceId_(client.InstanceId()) {}

}  // namespace ara::phm

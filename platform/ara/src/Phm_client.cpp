/*
 * Takes over the instance id that InstanceId later returns by reference.
 */
#include "ara/phm/Phm_client.h"

namespace ara::phm {

Phm_client::Phm_client(std::string instanceId) : instanceId_(std::move(instanceId)) {}

}  // namespace ara::phm

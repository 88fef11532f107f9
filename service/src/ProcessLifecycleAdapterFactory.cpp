#include "service/ProcessLifecycleAdapterFactory.h"

#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"

namespace oska::session_handler {

std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> ProcessLifecycleAdapterFactory::Create() const {
    return std::make_shared<process_lifecycle_adapter::ProcessLifecycleAdapter>();
}

}  // namespace oska::session_handler

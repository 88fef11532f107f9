/*
 * Keeps one set of lifecycle settings and builds a new, separate adapter from it on each Create
 * call.
 */
#include "service/ProcessLifecycleAdapterFactory.h"

#include <utility>

#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"

namespace oska::session_handler {

ProcessLifecycleAdapterFactory::ProcessLifecycleAdapterFactory(process_lifecycle_adapter::LifecycleSettings settings)
    : settings_(std::move(settings)) {}

// Callers share nothing through the factory, which keeps no reference to the adapter.
std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> ProcessLifecycleAdapterFactory::Create() const {
    return std::make_shared<process_lifecycle_adapter::ProcessLifecycleAdapter>(settings_);
}

}  // namespace oska::session_handler

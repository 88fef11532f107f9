/*
 * Carries the lifecycle settings from construction onwards in a member, so that a caller of
 * Create, which takes no arguments, need not know them.
 */
#pragma once

#include "oska_ports/ProcessLifecycleAdapterFactoryIf.h"
#include "process_lifecycle_adapter/LifecycleSettings.h"

namespace oska::session_handler {

class ProcessLifecycleAdapterFactory : public ProcessLifecycleAdapterFactoryIf {
public:
    explicit ProcessLifecycleAdapterFactory(process_lifecycle_adapter::LifecycleSettings settings);

    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> Create() const override;

private:
    process_lifecycle_adapter::LifecycleSettings settings_;
};

}  // namespace oska::session_handler

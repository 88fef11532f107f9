#pragma once

#include "oska_ports/ProcessLifecycleAdapterFactoryIf.h"

namespace oska::session_handler {

class ProcessLifecycleAdapterFactory : public ProcessLifecycleAdapterFactoryIf {
public:
    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> Create() const override;
};

}  // namespace oska::session_handler

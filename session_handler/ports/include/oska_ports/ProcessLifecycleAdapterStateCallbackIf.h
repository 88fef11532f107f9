#pragma once

#include "oska_ports/ProcessState.h"

namespace process_lifecycle_adapter {

// Implemented by users of state management (the service has none). Called on the
// state-management thread when a new component state is requested; the owner confirms
// it later with ProcessLifecycleAdapterIf::StateChanged.
class ProcessLifecycleAdapterStateCallbackIf {
public:
    virtual ~ProcessLifecycleAdapterStateCallbackIf() = default;
    virtual void ProcessLifecycleAdapterStateChangeRequested(ProcessState state, unsigned int sequence) = 0;
};

}  // namespace process_lifecycle_adapter

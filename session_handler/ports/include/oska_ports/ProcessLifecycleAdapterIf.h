#pragma once

#include <string>

#include "oska_ports/ProcessLifecycleAdapterCallbackIf.h"
#include "oska_ports/ProcessLifecycleAdapterStateCallbackIf.h"
#include "oska_ports/ProcessState.h"

namespace process_lifecycle_adapter {

// Connects the process to the platform lifecycle services: reports running and
// terminating to execution management, sends alive indications to health management,
// optionally takes part in state management, and turns SIGTERM into a call of
// ProcessLifecycleAdapterCallbackIf::ProcessLifecycleAdapterTerminate.
// Initialize is called once, on the main thread; callbacks are not owned and must
// outlive the adapter.
class ProcessLifecycleAdapterIf {
public:
    struct ConfigParams {
        // Report the terminating state to execution management on termination.
        bool notifyTerminating = true;
    };

    virtual ~ProcessLifecycleAdapterIf() = default;

    // Reports running, reads the health-supervision file of `name` and starts the
    // keep-alive thread when alive supervision is configured. Returns 0 on success,
    // otherwise the error of naming the keep-alive thread.
    [[nodiscard]] virtual int Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback) = 0;
    // As above, and registers with state management for `stateCallback`.
    [[nodiscard]] virtual int Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback,
                                         ProcessLifecycleAdapterStateCallbackIf* stateCallback) = 0;
    // Initialize without a termination callback.
    [[nodiscard]] virtual int NotifyInit(const std::string& name,
                                         ProcessLifecycleAdapterStateCallbackIf* stateCallback) = 0;
    virtual void Configure(const ConfigParams& params) = 0;
    // Confirms a state requested through state management.
    virtual void StateChanged(ProcessState state, unsigned int sequence) = 0;
    // Kept for interface compatibility; does nothing.
    virtual void StateChanged(bool) = 0;
};

}  // namespace process_lifecycle_adapter

#pragma once

#include <string>

#include "oska_ports/ProcessLifecycleAdapterStateCallbackIf.h"
#include "oska_ports/ProcessState.h"

namespace process_lifecycle_adapter {

// Every call into the platform lifecycle libraries and the health-supervision file.
class ProcessLifecycleAdapterApiIf {
public:
    virtual ~ProcessLifecycleAdapterApiIf() = default;

    // Reports running and reads the health-supervision configuration of `name`.
    virtual void Initialize(const std::string& name) = 0;
    // As above, then registers with state management.
    virtual void Initialize(const std::string& name, ProcessLifecycleAdapterStateCallbackIf* stateCallback) = 0;
    // Creates the health-management objects (keep-alive thread).
    virtual void Start() = 0;
    // Alive-indication interval in steps of 100 ms; 0 when none are to be sent.
    virtual unsigned short GetIAmAliveTime() = 0;
    // One alive indication.
    virtual void IAmAlive() = 0;
    // Reports terminating to execution management.
    virtual void Terminating() = 0;
    virtual void StateChanged(ProcessState state, unsigned int sequence) = 0;
    virtual void StateChanged(bool) = 0;
};

}  // namespace process_lifecycle_adapter

#pragma once

namespace process_lifecycle_adapter {

// Implemented by the owner of the adapter (the session handler). Both operations are
// called on threads of the adapter, never on the dispatcher thread.
class ProcessLifecycleAdapterCallbackIf {
public:
    virtual ~ProcessLifecycleAdapterCallbackIf() = default;

    // The platform asks the process to terminate (signal thread). Must be thread-safe
    // and return quickly: hand the request on, do not stop anything here.
    virtual void ProcessLifecycleAdapterTerminate() = 0;

    // Asked on the keep-alive thread before each alive indication; 0 means healthy.
    // Any other value stops the alive indications for the rest of the run.
    [[nodiscard]] virtual int ProcessLifecycleAdapterGetHealthStatus() = 0;
};

}  // namespace process_lifecycle_adapter

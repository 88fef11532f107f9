/*
 * Lets users of the platform access hold a single object while the platform library headers stay
 * out of this header, since impl_ is known only through its interface.
 */
#pragma once

#include <memory>
#include <string>

#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiIf.h"

namespace process_lifecycle_adapter {

// Front object of the platform access: forwards every operation to
// ProcessLifecycleAdapterApiImpl.
class ProcessLifecycleAdapterApi : public ProcessLifecycleAdapterApiIf {
public:
    ProcessLifecycleAdapterApi();
    // Takes ownership of `impl`, which must not be null because the operations forward to it
    // without a check.
    explicit ProcessLifecycleAdapterApi(std::unique_ptr<ProcessLifecycleAdapterApiIf> impl);
    ~ProcessLifecycleAdapterApi() override;

    void Initialize(const std::string& name) override;
    void Initialize(const std::string& name, ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void Start() override;
    unsigned short GetIAmAliveTime() override;
    void IAmAlive() override;
    void Terminating() override;
    void StateChanged(ProcessState state, unsigned int sequence) override;
    void StateChanged(bool value) override;

private:
    std::unique_ptr<ProcessLifecycleAdapterApiIf> impl_;
};

}  // namespace process_lifecycle_adapter

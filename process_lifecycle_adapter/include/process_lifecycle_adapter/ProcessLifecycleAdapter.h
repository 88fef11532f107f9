#pragma once

#include <memory>
#include <string>

#include "oska_ports/ProcessLifecycleAdapterIf.h"
#include "process_lifecycle_adapter/LifecycleSettings.h"

namespace process_lifecycle_adapter {

// Front object: forwards every operation to ProcessLifecycleAdapterImpl. Construction
// starts the signal thread (SIGTERM and SIGPIPE handling for the whole process), so at
// most one instance may live per process.
class ProcessLifecycleAdapter : public ProcessLifecycleAdapterIf {
public:
    ProcessLifecycleAdapter();
    // Over the platform layer with these settings (the service's composition root).
    explicit ProcessLifecycleAdapter(const LifecycleSettings& settings);
    // Stores `callback`; the platform access object is created by Initialize.
    explicit ProcessLifecycleAdapter(ProcessLifecycleAdapterCallbackIf* callback);
    // Takes over an already built implementation (tests inject fakes through this).
    explicit ProcessLifecycleAdapter(std::unique_ptr<ProcessLifecycleAdapterIf> impl);
    ~ProcessLifecycleAdapter() override;

    ProcessLifecycleAdapter(const ProcessLifecycleAdapter&) = delete;
    ProcessLifecycleAdapter& operator=(const ProcessLifecycleAdapter&) = delete;

    [[nodiscard]] int Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback) override;
    [[nodiscard]] int Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback,
                                 ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    [[nodiscard]] int NotifyInit(const std::string& name,
                                 ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void Configure(const ConfigParams& params) override;
    void StateChanged(ProcessState state, unsigned int sequence) override;
    void StateChanged(bool value) override;

private:
    std::unique_ptr<ProcessLifecycleAdapterIf> impl_;
};

}  // namespace process_lifecycle_adapter

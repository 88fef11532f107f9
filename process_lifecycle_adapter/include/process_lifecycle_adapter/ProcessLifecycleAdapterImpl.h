#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "oska_ports/ProcessLifecycleAdapterIf.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiIf.h"
#include "signal_handler/SignalHandler.h"

namespace process_lifecycle_adapter {

// Owns the signal handler (SIGTERM ends in Terminate) and the keep-alive thread
// "keepAlive", which sends one alive indication at once and then one per alive period
// for as long as the owner reports itself healthy.
class ProcessLifecycleAdapterImpl : public ProcessLifecycleAdapterIf {
public:
    // Creates the platform access object at once.
    ProcessLifecycleAdapterImpl();
    // Leaves the platform access object to Initialize.
    explicit ProcessLifecycleAdapterImpl(ProcessLifecycleAdapterCallbackIf* callback);
    // Uses `api` as the platform access object (tests inject fakes through this).
    explicit ProcessLifecycleAdapterImpl(std::unique_ptr<ProcessLifecycleAdapterApiIf> api);
    // Stops and joins the keep-alive thread and the signal thread; reports nothing.
    ~ProcessLifecycleAdapterImpl() override;

    ProcessLifecycleAdapterImpl(const ProcessLifecycleAdapterImpl&) = delete;
    ProcessLifecycleAdapterImpl& operator=(const ProcessLifecycleAdapterImpl&) = delete;

    [[nodiscard]] int Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback) override;
    [[nodiscard]] int Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback,
                                 ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    [[nodiscard]] int NotifyInit(const std::string& name,
                                 ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void Configure(const ConfigParams& params) override;
    void StateChanged(ProcessState state, unsigned int sequence) override;
    void StateChanged(bool value) override;

    // Stop callback of the signal handler (signal thread): reports terminating, notifies
    // the owner and ends the keep-alive thread. Only the first call has an effect; without
    // a callback yet, the owner is told when Initialize sets one.
    void Terminate();

private:
    void ProcessKeepAliveSignalling(unsigned short aliveTime);

    std::unique_ptr<ProcessLifecycleAdapterApiIf> api_;
    // Atomic: set on the main thread, read on the signal and keep-alive threads.
    std::atomic<ProcessLifecycleAdapterCallbackIf*> callback_{nullptr};
    std::thread keepAliveThread_;
    std::atomic<bool> running_{true};
    std::condition_variable wakeUp_;
    std::mutex mutex_;
    std::atomic<bool> notifyTerminating_{true};
    bool terminationPending_ = false;  // guarded by mutex
    std::unique_ptr<signal_handler::SignalHandler> signalHandler_;
};

}  // namespace process_lifecycle_adapter

#include "process_lifecycle_adapter/ProcessLifecycleAdapterImpl.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <utility>

#include "hvl_logging/HVLLogging.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApi.h"

namespace process_lifecycle_adapter {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {
constexpr std::chrono::milliseconds kAliveTimeStep{100};
}  // namespace

ProcessLifecycleAdapterImpl::ProcessLifecycleAdapterImpl()
    : signalHandler_(std::make_unique<signal_handler::SignalHandler>([this] { Terminate(); })) {
    api_ = std::make_unique<ProcessLifecycleAdapterApi>();
}

ProcessLifecycleAdapterImpl::ProcessLifecycleAdapterImpl(ProcessLifecycleAdapterCallbackIf* callback)
    : callback_(callback), signalHandler_(std::make_unique<signal_handler::SignalHandler>([this] { Terminate(); })) {}

ProcessLifecycleAdapterImpl::ProcessLifecycleAdapterImpl(std::unique_ptr<ProcessLifecycleAdapterApiIf> api)
    : api_(std::move(api)), signalHandler_(std::make_unique<signal_handler::SignalHandler>([this] { Terminate(); })) {}

ProcessLifecycleAdapterImpl::~ProcessLifecycleAdapterImpl() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wakeUp_.notify_all();
    if (keepAliveThread_.joinable()) keepAliveThread_.join();
    // The signal thread is joined before the callback is dropped, so a Terminate that is
    // already running cannot see the callback change under it.
    signalHandler_.reset();
    callback_ = nullptr;
    api_.reset();
}

int ProcessLifecycleAdapterImpl::Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback) {
    return Initialize(name, callback, nullptr);
}

int ProcessLifecycleAdapterImpl::NotifyInit(const std::string& name,
                                            ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    return Initialize(name, nullptr, stateCallback);
}

int ProcessLifecycleAdapterImpl::Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback,
                                            ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    if (!api_) api_ = std::make_unique<ProcessLifecycleAdapterApi>();
    if (stateCallback != nullptr) {
        api_->Initialize(name, stateCallback);
    } else {
        api_->Initialize(name);
    }
    if (callback != nullptr) {
        bool deliverTermination = false;
        {
            std::lock_guard lock(mutex_);
            this->callback_ = callback;
            deliverTermination = std::exchange(terminationPending_, false);
        }
        // SIGTERM came before there was anyone to tell: handed over now, exactly once.
        if (deliverTermination) {
            HVLLogging::LogInfo("ProcessLifecycleAdapterImpl: delivering the termination requested before Initialize");
            callback->ProcessLifecycleAdapterTerminate();
        }
    }

    const unsigned short aliveTime = api_->GetIAmAliveTime();
    HVLLogging::LogDebug(HVLLogEntry("ProcessKeepAliveSignalling, aliveTime =") << aliveTime);
    // A second keep-alive thread would replace a joinable std::thread, which terminates
    // the process; one thread serves any number of Initialize calls.
    if (aliveTime == 0 || keepAliveThread_.joinable()) return 0;
    // The thread names itself before anything else: named from here, a thread that ends
    // at once (unhealthy owner) would make the naming fail although nothing went wrong.
    std::promise<int> named;
    auto namingResult = named.get_future();
    keepAliveThread_ = std::thread([this, aliveTime, named = std::move(named)]() mutable {
        named.set_value(pthread_setname_np(pthread_self(), "keepAlive"));
        ProcessKeepAliveSignalling(aliveTime);
    });
    return namingResult.get();
}

void ProcessLifecycleAdapterImpl::Configure(const ConfigParams& params) {
    notifyTerminating_ = params.notifyTerminating;
}

void ProcessLifecycleAdapterImpl::StateChanged(ProcessState state, unsigned int sequence) {
    if (api_) api_->StateChanged(state, sequence);
}

void ProcessLifecycleAdapterImpl::StateChanged(bool /*value*/) {}

void ProcessLifecycleAdapterImpl::Terminate() {
    HVLLogging::LogDebug("ProcessLifecycleAdapterImpl::Terminate");
    if (!running_) return;
    if (notifyTerminating_) {
        if (api_) {
            api_->Terminating();
        } else {
            HVLLogging::LogWarning("Cannot notify Terminating, adapter not instantiated");
        }
    }
    ProcessLifecycleAdapterCallbackIf* owner = nullptr;
    {
        std::lock_guard lock(mutex_);
        owner = callback_.load();
        // Remembered until Initialize sets the callback; otherwise the request is lost.
        if (owner == nullptr) terminationPending_ = true;
    }
    if (owner != nullptr) owner->ProcessLifecycleAdapterTerminate();
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wakeUp_.notify_all();
}

void ProcessLifecycleAdapterImpl::ProcessKeepAliveSignalling(unsigned short aliveTime) {
    api_->Start();
    const auto period = kAliveTimeStep * aliveTime;
    while (running_) {
        if (auto* owner = callback_.load(); owner != nullptr) {
            if (owner->ProcessLifecycleAdapterGetHealthStatus() != 0) return;
            HVLLogging::LogDebug("ProcessKeepAliveSignalling, call IAmAlive()");
            api_->IAmAlive();
        }
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + period;
        wakeUp_.wait_until(lock, deadline, [this] { return !running_; });
    }
}

}  // namespace process_lifecycle_adapter

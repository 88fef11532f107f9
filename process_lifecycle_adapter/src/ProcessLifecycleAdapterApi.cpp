/*
 * Relays each platform call to impl_ and hands back what it returns. The default constructor
 * supplies the ProcessLifecycleAdapterApiImpl that talks to the platform libraries, the other
 * accepts a substitute. Callers run Initialize first, then read GetIAmAliveTime, and call Start
 * before the first IAmAlive.
 */
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApi.h"

#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiImpl.h"

namespace process_lifecycle_adapter {

ProcessLifecycleAdapterApi::ProcessLifecycleAdapterApi() : impl_(std::make_unique<ProcessLifecycleAdapterApiImpl>()) {}

ProcessLifecycleAdapterApi::ProcessLifecycleAdapterApi(std::unique_ptr<ProcessLifecycleAdapterApiIf> impl)
    : impl_(std::move(impl)) {}

ProcessLifecycleAdapterApi::~ProcessLifecycleAdapterApi() = default;

void ProcessLifecycleAdapterApi::Initialize(const std::string& name) { impl_->Initialize(name); }

void ProcessLifecycleAdapterApi::Initialize(const std::string& name,
                                            ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    impl_->Initialize(name, stateCallback);
}

void ProcessLifecycleAdapterApi::Start() { impl_->Start(); }

// Meaningful once Initialize has read the configuration; until then ProcessLifecycleAdapterApiImpl
// answers 0.
unsigned short ProcessLifecycleAdapterApi::GetIAmAliveTime() { return impl_->GetIAmAliveTime(); }

void ProcessLifecycleAdapterApi::IAmAlive() { impl_->IAmAlive(); }

void ProcessLifecycleAdapterApi::Terminating() { impl_->Terminating(); }

void ProcessLifecycleAdapterApi::StateChanged(ProcessState state, unsigned int sequence) {
    impl_->StateChanged(state, sequence);
}

void ProcessLifecycleAdapterApi::StateChanged(bool value) { impl_->StateChanged(value); }

}  // namespace process_lifecycle_adapter

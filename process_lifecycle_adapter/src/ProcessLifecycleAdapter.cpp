/*
 * Builds the implementation behind the front object and passes each call on to it. The
 * constructors differ only in what they hand to that implementation; afterwards all operations
 * take the same path through impl_. No state is kept here besides that pointer, and results come
 * back unchanged.
 */
#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"

#include "process_lifecycle_adapter/ProcessLifecycleAdapterApi.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiImpl.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterImpl.h"

namespace process_lifecycle_adapter {

ProcessLifecycleAdapter::ProcessLifecycleAdapter() : impl_(std::make_unique<ProcessLifecycleAdapterImpl>()) {}

// Built from the inside out: the settings go to the innermost object, which needs them to find the
// health-supervision file, and each layer takes ownership of the one it wraps.
ProcessLifecycleAdapter::ProcessLifecycleAdapter(const LifecycleSettings& settings)
    : impl_(std::make_unique<ProcessLifecycleAdapterImpl>(
          std::make_unique<ProcessLifecycleAdapterApi>(std::make_unique<ProcessLifecycleAdapterApiImpl>(settings)))) {}

ProcessLifecycleAdapter::ProcessLifecycleAdapter(ProcessLifecycleAdapterCallbackIf* callback)
    : impl_(std::make_unique<ProcessLifecycleAdapterImpl>(callback)) {}

// `impl` must not be null, as the forwarding methods dereference it without a test.
ProcessLifecycleAdapter::ProcessLifecycleAdapter(std::unique_ptr<ProcessLifecycleAdapterIf> impl)
    : impl_(std::move(impl)) {}

// Destroying impl_ is what stops and joins the threads of the standard implementation.
ProcessLifecycleAdapter::~ProcessLifecycleAdapter() = default;

int ProcessLifecycleAdapter::Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback) {
    return impl_->Initialize(name, callback);
}

int ProcessLifecycleAdapter::Initialize(const std::string& name, ProcessLifecycleAdapterCallbackIf* callback,
                                        ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    return impl_->Initialize(name, callback, stateCallback);
}

int ProcessLifecycleAdapter::NotifyInit(const std::string& name,
                                        ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    return impl_->NotifyInit(name, stateCallback);
}

void ProcessLifecycleAdapter::Configure(const ConfigParams& params) { impl_->Configure(params); }

void ProcessLifecycleAdapter::StateChanged(ProcessState state, unsigned int sequence) {
    impl_->StateChanged(state, sequence);
}

void ProcessLifecycleAdapter::StateChanged(bool value) { impl_->StateChanged(value); }

}  // namespace process_lifecycle_adapter

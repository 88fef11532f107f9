/*
 * Passes state requests to a stored handler and keeps the latest confirmation for reading back.
 * The sequence number of a confirmation is stored as given and not compared with any request.
 */
#include "ara/stm/ComponentClient.h"

#include <stdexcept>

namespace ara::stm {

ComponentClient::ComponentClient(std::string componentName, StateChangeRequestHandler onStateChangeRequested)
    : componentName_(std::move(componentName)), onStateChangeRequested_(std::move(onStateChangeRequested)) {}

int ComponentClient::ConfirmComponentState(unsigned int sequence, const std::string& state, int result) {
    std::lock_guard lock(mutex_);
    lastConfirmation_ = Confirmation{sequence, state, result};
    return 0;
}

void ComponentClient::RequestComponentState(unsigned int sequence, const std::string& state) const {
    // Runs without holding the mutex, so the handler may call ConfirmComponentState before it
    // returns.
    onStateChangeRequested_(*this, sequence, state);
}

std::optional<ComponentClient::Confirmation> ComponentClient::LastConfirmation() const {
    std::lock_guard lock(mutex_);
    return lastConfirmation_;
}

std::unique_ptr<ComponentClient> createComponentClient(const std::string& componentName,
                                                       StateChangeRequestHandler onStateChangeRequested) {
    if (componentName.empty()) throw std::runtime_error("component name is empty");
    // Rejected here because an empty std::function would otherwise throw only when the first
    // request arrives.
    if (!onStateChangeRequested) throw std::runtime_error("no state change handler for " + componentName);
    return std::make_unique<ComponentClient>(componentName, std::move(onStateChangeRequested));
}

}  // namespace ara::stm

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ara::stm {

class ComponentClient;

// Called when state management requests a new component state: the client, the
// request's sequence number and the state name.
using StateChangeRequestHandler = std::function<void(const ComponentClient&, unsigned int, const std::string&)>;

// Component client of state management. Linux has no state manager, so this is an
// in-process object: nothing outside the process sends requests, and this service never
// calls RequestComponentState itself. A program that has its own state manager (or a
// test) drives it through RequestComponentState and reads back the confirmations.
class ComponentClient {
public:
    struct Confirmation {
        unsigned int sequence;
        std::string state;
        int result;
    };

    ComponentClient(std::string componentName, StateChangeRequestHandler onStateChangeRequested);
    virtual ~ComponentClient() = default;
    ComponentClient(const ComponentClient&) = delete;
    ComponentClient& operator=(const ComponentClient&) = delete;

    // Confirms that the component has reached `state` for request `sequence`; `result`
    // 0 means success. Returns 0.
    [[nodiscard]] virtual int ConfirmComponentState(unsigned int sequence, const std::string& state, int result);

    // Delivers a state change request to the component's handler on the calling thread.
    void RequestComponentState(unsigned int sequence, const std::string& state) const;
    std::optional<Confirmation> LastConfirmation() const;
    const std::string& ComponentName() const { return componentName_; }

private:
    std::string componentName_;
    StateChangeRequestHandler onStateChangeRequested_;
    mutable std::mutex mutex_;
    std::optional<Confirmation> lastConfirmation_;
};

// Throws std::runtime_error for an empty component name or a missing handler.
std::unique_ptr<ComponentClient> createComponentClient(const std::string& componentName,
                                                       StateChangeRequestHandler onStateChangeRequested);

}  // namespace ara::stm

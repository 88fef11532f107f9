/*
 * Declares the adapter's access to the platform's execution, health and state management.
 * Initialize reports running and loads the supervision numbers, Start builds the health objects
 * from them, and the alive calls then use both. The component client exists only after the
 * Initialize variant that takes a state callback.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ara/exec/ApplicationClient.h"
#include "ara/phm/HealthChannel.h"
#include "ara/phm/Phm_client.h"
#include "ara/phm/SupervisionEntity.h"
#include "ara/stm/ComponentClient.h"
#include "process_lifecycle_adapter/LifecycleSettings.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiIf.h"

namespace process_lifecycle_adapter {

// All calls into execution, health and state management, and the health-supervision
// file: "/etc/<name>-phm.ini", or the file the settings name.
class ProcessLifecycleAdapterApiImpl : public ProcessLifecycleAdapterApiIf {
public:
    ProcessLifecycleAdapterApiImpl() = default;
    explicit ProcessLifecycleAdapterApiImpl(LifecycleSettings settings);
    ~ProcessLifecycleAdapterApiImpl() override = default;

    void Initialize(const std::string& name) override;
    void Initialize(const std::string& name, ProcessLifecycleAdapterStateCallbackIf* stateCallback) override;
    void Start() override;
    unsigned short GetIAmAliveTime() override;
    void IAmAlive() override;
    void Terminating() override;
    void StateChanged(ProcessState state, unsigned int sequence) override;
    void StateChanged(bool value) override;
    // State management asks for a new component state (its own thread).
    virtual void StateChangeRequested(const ara::stm::ComponentClient& client, unsigned int sequence,
                                      const std::string& state);

    // The component client, once the state-management variant of Initialize created it.
    ara::stm::ComponentClient* GetComponentClient() const { return componentClient_.get(); }

private:
    // True only when all five keys were usable; on false, some of the number fields may already be
    // overwritten.
    [[nodiscard]] bool ReadConfiguration(const std::string& name);

    LifecycleSettings settings_;
    ara::exec::ApplicationClient applicationClient_;
    // Null until Start runs with a valid configuration; IAmAlive tests this pointer.
    std::unique_ptr<ara::phm::SupervisionEntity> supervisionEntity_;
    std::unique_ptr<ara::phm::Phm_client> phmClient_;
    std::unique_ptr<ara::phm::HealthChannel> healthChannel_;
    // Stays null when its creation threw; StateChanged then has no one to notify.
    std::unique_ptr<ara::stm::ComponentClient> componentClient_;
    // Counted in steps of 100 ms, like the result of GetIAmAliveTime.
    std::uint16_t supervisionCycle_ = 0;
    std::uint16_t expectedAliveIndications_ = 0;
    std::uint16_t supervisionEntityId_ = 0;
    std::uint16_t checkpointId_ = 0;
    std::string instanceId_;
    // Not owned and may be null; it must stay valid while state requests can arrive.
    ProcessLifecycleAdapterStateCallbackIf* stateCallback_ = nullptr;
    std::string componentName_;
    // Carries the outcome of Initialize over to Start.
    bool configurationValid_ = false;
};

}  // namespace process_lifecycle_adapter

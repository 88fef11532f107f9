/*
 * Carries out the adapter's calls into execution, health and state management. Initialize comes
 * first: it reports running, reads the supervision file and, in its second form, registers for
 * state requests. Start then creates the health objects if the file was usable, or clears the
 * numbers so that no alive indications are due. State requests arrive as text, are translated for
 * the owner's callback, and are confirmed later through StateChanged with a sequence number.
 * Failures are logged rather than returned to the caller.
 */
#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiImpl.h"

#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "HealthSupervisionConfig.h"
#include "hvl_logging/HVLLogging.h"
#include "ini_file_reader/IniFileReader.h"

namespace process_lifecycle_adapter {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {

// Used in both directions, to recognise a request and to confirm it, so the two sides cannot drift
// apart.
constexpr const char* kStateOn = "kOn";
constexpr const char* kStatePrepSD = "kPrepSD";

void WarnForComponent(const std::string& text, const std::string& componentName) {
    HVLLogging::LogWarning(HVLLogEntry(text) << componentName);
}

}  // namespace

ProcessLifecycleAdapterApiImpl::ProcessLifecycleAdapterApiImpl(LifecycleSettings settings)
    : settings_(std::move(settings)) {}

void ProcessLifecycleAdapterApiImpl::Initialize(const std::string& name) {
    HVLLogging::LogInfo("ProcessLifecycleAdapterApiImpl::Initialize, ReportApplicationState kRunning");
    // A failed report is only logged; the configuration is still read and the component goes on.
    if (applicationClient_.ReportApplicationState(ara::exec::ApplicationState::kRunning) != 0) {
        HVLLogging::LogError("ReportApplicationState to kRunning failed.");
    }
    componentName_ = name;
    configurationValid_ = ReadConfiguration(componentName_);
}

void ProcessLifecycleAdapterApiImpl::Initialize(const std::string& name,
                                                ProcessLifecycleAdapterStateCallbackIf* stateCallback) {
    // Needed first, because it sets componentName_, under which the client is registered below.
    Initialize(name);
    // Set before the client exists, since a request may come in on another thread as soon as it is
    // registered.
    this->stateCallback_ = stateCallback;
    try {
        // The lambda holds `this`, so this object must not go away while the client can still call
        // it.
        componentClient_ = ara::stm::createComponentClient(
            componentName_, [this](const ara::stm::ComponentClient& client, unsigned int sequence,
                                   const std::string& state) { StateChangeRequested(client, sequence, state); });
    } catch (const std::runtime_error& error) {
        // Leaves componentClient_ null. Alive supervision does not depend on it and still works;
        // only state confirmations are refused.
        HVLLogging::LogError(
            HVLLogEntry("ProcessLifecycleAdapterApiImpl::Initialize could not create ComponentClient: ")
            << error.what());
    }
}

// Works in two passes: the reader fills a map of texts, then each text is checked and stored. The
// first unusable key ends the method.
bool ProcessLifecycleAdapterApiImpl::ReadConfiguration(const std::string& name) {
    static constexpr const char* kInstanceId = "instance-id";
    struct NumericKey {
        const char* key;
        // A reference, so that the loop below writes straight into the member that belongs to the
        // key.
        std::uint16_t& field;
    };
    const NumericKey numericKeys[] = {
        {"supervision-entity-id", supervisionEntityId_},
        {"checkpoint-id", checkpointId_},
        {"supervision-cycle", supervisionCycle_},
        {"expected-alive-indications", expectedAliveIndications_},
    };

    auto values = std::make_shared<std::unordered_map<std::string, std::string>>();
    (*values)[kInstanceId] = "";
    for (const auto& numeric : numericKeys) (*values)[numeric.key] = "";

    // Same path rule as CheckHealthSupervisionFile, so equal settings and name lead both to the
    // same file.
    const std::string path = HealthSupervisionConfigPath(settings_.healthSupervisionFile, name);
    HVLLogging::LogWarning(HVLLogEntry("Config path ") << path);
    // A missing or unreadable file leaves every value empty; the checks below report it.
    ini_file_reader::IniFileReader reader;
    static_cast<void>(reader.ReadIniFile(path, values, true));

    // Returns false so that callers can log and leave in one statement.
    const auto notFound = [&name](const char* key) {
        WarnForComponent(std::string("Configuration parameter \"") + key + "\" not found from INI file for component ",
                         name);
        return false;
    };
    if ((*values)[kInstanceId].empty()) return notFound(kInstanceId);
    instanceId_ = (*values)[kInstanceId];

    for (const auto& numeric : numericKeys) {
        const std::string& text = (*values)[numeric.key];
        if (text.empty()) return notFound(numeric.key);
        const auto number = ParseSupervisionNumber(text);
        if (!number) {
            WarnForComponent(std::string("Configuration parameter \"") + numeric.key + "\" was invalid for component ",
                             name);
            return false;
        }
        // Stored one by one: if supervision-cycle is "70000", both ids are already set when the
        // method fails. Start clears such leftovers.
        numeric.field = *number;
    }
    return true;
}

void ProcessLifecycleAdapterApiImpl::Start() {
    HVLLogging::LogDebug("ProcessLifecycleAdapterApiImpl::Start");
    if (configurationValid_) {
        HVLLogging::LogDebug(HVLLogEntry("Create Phm_client ") << instanceId_);
        // The client comes first because the entity and the channel are both built on it.
        phmClient_ = std::make_unique<ara::phm::Phm_client>(instanceId_);
        supervisionEntity_ = std::make_unique<ara::phm::SupervisionEntity>(*phmClient_);
        healthChannel_ = std::make_unique<ara::phm::HealthChannel>(*phmClient_);
    } else {
        HVLLogging::LogError(HVLLogEntry("ProcessLifecycleAdapter::Reading application configuration failed for ")
                             << componentName_);
        // With these at 0, GetIAmAliveTime returns 0 even if the file was read halfway.
        supervisionCycle_ = 0;
        expectedAliveIndications_ = 0;
        supervisionEntityId_ = 0;
        checkpointId_ = 0;
    }
}

// Whole-number division: cycle 50 with 10 indications gives 5, that is 500 ms. More indications
// than cycle steps, such as 3 and 5, give 0, which means none are sent. The quotient never exceeds
// 65535, so the cast loses nothing.
unsigned short ProcessLifecycleAdapterApiImpl::GetIAmAliveTime() {
    if (supervisionCycle_ == 0 || expectedAliveIndications_ == 0) return 0;
    return static_cast<unsigned short>(supervisionCycle_ / expectedAliveIndications_);
}

void ProcessLifecycleAdapterApiImpl::IAmAlive() {
    // Null before Start and also after a Start with an unusable configuration.
    if (!supervisionEntity_) {
        HVLLogging::LogError("IAmAlive called, the mSupervisionEntity has not been created");
        return;
    }
    // Asked first to spare building the text on each periodic call when verbose logging is off.
    if (HVLLogging::IsEnabled(hvl_logging::EHVLLogLevel::kVerbose)) {
        HVLLogging::LogVerbose(
            HVLLogEntry("ProcessLifecycleAdapterApiImpl::IAmAlive, call CheckpointReached, supervision id=")
            << supervisionEntityId_ << ", checkpoint id=" << checkpointId_);
    }
    // A runtime_error costs just this one indication and does not reach the calling thread.
    try {
        supervisionEntity_->CheckpointReached(supervisionEntityId_, checkpointId_);
    } catch (const std::runtime_error& error) {
        HVLLogging::LogDebug(HVLLogEntry("ProcessLifecycleAdapterApiImpl::IAmAlive, CheckpointReached exception: ")
                             << error.what());
    }
}

void ProcessLifecycleAdapterApiImpl::Terminating() {
    HVLLogging::LogDebug("ProcessLifecycleAdapterApiImpl::Terminating, ReportApplicationState kTerminating");
    // Stopping anyway: a service manager that missed the notice sees the exit.
    static_cast<void>(applicationClient_.ReportApplicationState(ara::exec::ApplicationState::kTerminating));
}

// The comparison is exact, case included. Unknown text is logged and never reaches the owner, so
// the callback sees only kOn or kPrepSD. The sequence is passed along because the later
// confirmation has to carry it.
void ProcessLifecycleAdapterApiImpl::StateChangeRequested(const ara::stm::ComponentClient& /*client*/,
                                                          unsigned int sequence, const std::string& state) {
    ProcessState requested;
    if (state == kStateOn) {
        requested = ProcessState::kOn;
    } else if (state == kStatePrepSD) {
        requested = ProcessState::kPrepSD;
    } else {
        HVLLogging::LogError(
            HVLLogEntry("ProcessLifecycleAdapterApiImpl::StateChangeRequested, Invalid state requested: ") << state);
        return;
    }
    HVLLogging::LogInfo(HVLLogEntry("ProcessLifecycleAdapterApiImpl::StateChangeRequested new state: ") << state);
    if (stateCallback_ != nullptr) stateCallback_->ProcessLifecycleAdapterStateChangeRequested(requested, sequence);
}

void ProcessLifecycleAdapterApiImpl::StateChanged(ProcessState state, unsigned int sequence) {
    // Logged as a number, since a state outside the two known ones has no text here.
    const auto number = static_cast<unsigned int>(state);
    HVLLogging::LogInfo(HVLLogEntry("ProcessLifecycleAdapterApiImpl::StateChanged: ")
                        << number << " seq: " << sequence);
    // Reverse of the mapping in StateChangeRequested; an unknown state returns before the client
    // is touched.
    const char* name = nullptr;
    if (state == ProcessState::kOn) {
        name = kStateOn;
    } else if (state == ProcessState::kPrepSD) {
        name = kStatePrepSD;
    } else {
        HVLLogging::LogError(HVLLogEntry("ProcessLifecycleAdapterApiImpl::StateChanged: Invalid state: ") << number);
        return;
    }
    if (!componentClient_) {
        HVLLogging::LogError(
            "ProcessLifecycleAdapterApiImpl::StateChanged: Component Client uninitialized, cannot notify new state");
        return;
    }
    static_cast<void>(componentClient_->ConfirmComponentState(sequence, name, 0));  // records it; cannot fail
}

// Does nothing, but the interface demands the overload; a bare bool holds neither a state name nor
// a sequence to confirm.
void ProcessLifecycleAdapterApiImpl::StateChanged(bool /*value*/) {}

}  // namespace process_lifecycle_adapter

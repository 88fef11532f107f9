/*
 * Keeps an activation flag and a connection state behind one mutex and tells registered listeners
 * when a setter is called. The starting values come from two settings, where a missing value means
 * fully available and an unreadable one means unavailable. Storing a value and notifying happen
 * under the same lock, and a listener hears the current values as it is added, so it cannot miss a
 * change in between.
 */
#include "zeo_connector/TransactionTypeGate.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "hvl_logging/HVLLogging.h"

namespace zeo_connector {
namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Unset or empty counts as activated, so the setting is needed only to switch off. Case is
// ignored: "YES" becomes "yes" and gives true, while "on" matches neither list, is logged and
// gives false.
bool InitialActivation(const std::optional<std::string>& value) {
    if (!value || value->empty()) return true;
    std::string text = Lower(*value);
    if (text == "true" || text == "1" || text == "yes") return true;
    if (text == "false" || text == "0" || text == "no") return false;
    hvl_logging::HVLLogging::LogError(hvl_logging::HVLLogEntry("ZeoConnector: OSKA_TRANSACTION_TYPE_ACTIVATED=")
                                      << text << " is not true or false; using false");
    return false;
}

SCConnectionState InitialConnectionState(const std::optional<std::string>& value) {
    SCConnectionState state = SCConnectionState::eConnected;
    if (!value || value->empty()) return state;
    if (!ParseSCConnectionState(*value, state)) {
        hvl_logging::HVLLogging::LogError(hvl_logging::HVLLogEntry("ZeoConnector: OSKA_TRANSACTION_TYPE_CONNECTION=")
                                          << *value << " is unknown; using NotAvailable");
        return SCConnectionState::eNotAvailable;
    }
    return state;
}

}  // namespace

// Writes `state` only on a match; on false the caller's value is untouched.
bool ParseSCConnectionState(const std::string& text, SCConnectionState& state) {
    const std::string lower = Lower(text);
    if (lower == "notavailable")
        state = SCConnectionState::eNotAvailable;
    else if (lower == "disconnected")
        state = SCConnectionState::eDisconnected;
    else if (lower == "ondemand")
        state = SCConnectionState::eOnDemand;
    else if (lower == "connected")
        state = SCConnectionState::eConnected;
    else
        return false;
    return true;
}

TransactionTypeGateSettings TransactionTypeGateSettings::Read(const SettingLookup& lookup) {
    return {InitialActivation(lookup("OSKA_TRANSACTION_TYPE_ACTIVATED")),
            InitialConnectionState(lookup("OSKA_TRANSACTION_TYPE_CONNECTION"))};
}

TransactionTypeGate::TransactionTypeGate(bool activated, SCConnectionState state)
    : activated_(activated), state_(state) {}

TransactionTypeGate::TransactionTypeGate(const TransactionTypeGateSettings& settings)
    : TransactionTypeGate(settings.activated, settings.connectionState) {}

// Listeners are called even when the value is the same as before; filtering repeats is left to
// them. They run under the non-recursive mutex, so one that called Activated() here would
// deadlock.
void TransactionTypeGate::SetActivated(bool activated) {
    std::lock_guard<std::mutex> lock(mutex_);
    activated_ = activated;
    Notify();
}

void TransactionTypeGate::SetConnectionState(SCConnectionState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    Notify();
}

bool TransactionTypeGate::Activated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activated_;
}

SCConnectionState TransactionTypeGate::ConnectionState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// The first call to the listener comes before this returns, so the listener must be ready before
// its handle is known.
std::uint64_t TransactionTypeGate::AddListener(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t handle = nextHandle_++;
    listener(activated_, state_);
    listeners_.emplace(handle, std::move(listener));
    return handle;
}

// Waits for a running notification to finish, so once this returns the listener is not called
// again. An unknown handle is ignored.
void TransactionTypeGate::RemoveListener(std::uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(handle);
}

// Called with the mutex held, so that every listener sees the changes in order.
// Listeners only post work to another thread and never call back into the gate.
void TransactionTypeGate::Notify() {
    for (auto& [handle, listener] : listeners_) listener(activated_, state_);
}

}  // namespace zeo_connector

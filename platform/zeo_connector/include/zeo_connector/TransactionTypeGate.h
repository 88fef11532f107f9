#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "zeo_connector/ZeoConnectorSettings.h"
#include "zeo_connector/ZeoTypes.h"

namespace zeo_connector {

// The gate's state at start: OSKA_TRANSACTION_TYPE_ACTIVATED (default true) and
// OSKA_TRANSACTION_TYPE_CONNECTION (default Connected).
struct TransactionTypeGateSettings {
    bool activated = true;
    SCConnectionState connectionState = SCConnectionState::eConnected;

    // An unknown text is logged and closes the gate (false, NotAvailable).
    static TransactionTypeGateSettings Read(const SettingLookup& lookup);
};

// The service controller's view of whether transaction types may use the broker. One
// instance per vehicle, made by its composition root and shared by all its connectors;
// tests and tools change it at run time to hold the gate closed and open it. Every change
// is passed to all listeners.
class TransactionTypeGate {
public:
    using Listener = std::function<void(bool activated, SCConnectionState state)>;

    TransactionTypeGate(bool activated, SCConnectionState state);
    explicit TransactionTypeGate(const TransactionTypeGateSettings& settings);
    TransactionTypeGate(const TransactionTypeGate&) = delete;
    TransactionTypeGate& operator=(const TransactionTypeGate&) = delete;

    void SetActivated(bool activated);
    void SetConnectionState(SCConnectionState state);
    bool Activated() const;
    SCConnectionState ConnectionState() const;

    // The listener is called at once with the current state, then on each change, on
    // the thread that made the change. Returns a handle for `RemoveListener`.
    std::uint64_t AddListener(Listener listener);
    void RemoveListener(std::uint64_t handle);

private:
    void Notify();

    mutable std::mutex mutex_;
    bool activated_;
    SCConnectionState state_;
    std::uint64_t nextHandle_ = 1;
    std::map<std::uint64_t, Listener> listeners_;
};

// Parses "NotAvailable", "Disconnected", "OnDemand", "Connected" (case-insensitive).
[[nodiscard]] bool ParseSCConnectionState(const std::string& text, SCConnectionState& state);

}  // namespace zeo_connector

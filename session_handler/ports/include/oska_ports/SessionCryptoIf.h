#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "oska_ports/Algorithms.h"
#include "oska_ports/OskaReturnCodes.h"
#include "oska_ports/SharedSessionSecretIf.h"

namespace oska::session_handler {

// The one entry to secure storage for the state machines and the message factory:
// shared master secrets (SMS) per master session, their agreed algorithms and
// confirmation, key-confirmation MAC tags and the removal of obsolete keys.
// Holds no locks: main event-loop thread only.
class SessionCryptoIf {
public:
    // Selects the key-confirmation label of a MAC tag; any other value selects eDh3's.
    enum class DhMessageType : int {
        eDh1 = 0,
        eDh2 = 1,
        eDh3 = 2,
    };

    virtual ~SessionCryptoIf() = default;

    // A new shared-secret object for the SMS of the master session, or an empty pointer
    // when the trust store can be neither found nor created.
    virtual std::shared_ptr<SharedSessionSecretIf> InitializeSharedSecret(unsigned int masterSessionId) = 0;
    // eOk only when the SMS exists and is confirmed; else eSecretUnconfirmed,
    // eSecretNotFound or eTrustStoreNotFound.
    virtual OskaReturnCodes SharedSecretExists(unsigned int masterSessionId) = 0;
    // eOk with `primaryMasterSessionId` set when a confirmed SMS exists for the id or a lower
    // one down to 117; `primaryMasterSessionId` is left untouched otherwise.
    virtual OskaReturnCodes FindPrimaryMasterSession(unsigned int masterSessionId,
                                                     unsigned int& primaryMasterSessionId) = 0;
    // Key-confirmation MAC tag of the message type under the MAC key of the master session.
    virtual OskaReturnCodes CreateMacTag(DhMessageType type, unsigned int masterSessionId,
                                         const std::string& brokerHostname, std::vector<unsigned char>& macTag) = 0;
    virtual OskaReturnCodes StoreAlgorithms(unsigned int masterSessionId, oska::common::AuthenticationAlgorithm auth,
                                            oska::common::AuthenticationAndCipheringAlgorithm authConf) = 0;
    virtual OskaReturnCodes MarkSecretAsConfirmed(unsigned int masterSessionId) = 0;
    // Wipes the trust store (every key, key pair and record; every cache) and keeps in it
    // `acceptedDh0Time`, the container time of the DH0 that asked for the wipe, all in one
    // durable transaction. eOk only when that transaction is on disk and the journal that held
    // the wiped items is emptied and synced; a store that cannot be opened (other key, damage)
    // is left as it is and gives eTrustStoreNotFound; any other failure eFailure.
    virtual OskaReturnCodes ClearSecureStorage(std::chrono::nanoseconds acceptedDh0Time) = 0;
    // The container time of the last accepted DH0 as kept by ClearSecureStorage: eOk with
    // `lastDh0Time` set; eSecretNotFound when none is kept, eTrustStoreNotFound without a
    // readable store.
    virtual OskaReturnCodes LoadLastDh0Time(std::chrono::nanoseconds& /*lastDh0Time*/) {
        return OskaReturnCodes::eSecretNotFound;
    }
    // Keeps `record` (the last refused DH0, as the message factory encodes it) in the trust
    // store in one durable write, replacing the one before; a wipe keeps it. Never creates a
    // store: eTrustStoreNotFound without one.
    virtual OskaReturnCodes StoreLastDh0Refusal(std::span<const unsigned char> /*record*/) {
        return OskaReturnCodes::eOk;
    }
    // Removes everything of every master session older than the previous one (SMS, one-time
    // key pair, MAC key, session keys, record), whether or not its SMS exists; one commit. The
    // newest confirmed secret is kept, however old, until a newer one is confirmed.
    virtual void RemoveObsoleteKeys(unsigned int currentMsid) = 0;
    // Removes the session keys older than the previous session.
    virtual void RemoveObsoleteSessionKeys(unsigned int currentMsid, unsigned int currentSid) = 0;

    // Removes everything of one master session (SMS, one-time key pair, MAC key, session
    // keys, record) and its cache entries, in one commit: what a failed agreement leaves.
    virtual OskaReturnCodes RemoveMasterSession(unsigned int /*masterSessionId*/) { return OskaReturnCodes::eOk; }

    // Groups the writes that follow into one transaction: none of them is durable before
    // CommitTransaction (one sync for all), and RollbackTransaction or a crash undoes all of
    // them. The writes of a DH2 use it.
    virtual OskaReturnCodes BeginTransaction() { return OskaReturnCodes::eOk; }
    virtual OskaReturnCodes CommitTransaction() { return OskaReturnCodes::eOk; }
    // Also forgets every cached key id, since the keys behind them may be gone.
    virtual void RollbackTransaction() {}
};

}  // namespace oska::session_handler

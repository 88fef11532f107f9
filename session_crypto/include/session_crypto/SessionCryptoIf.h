#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session_crypto/Algorithms.h"
#include "session_crypto/OskaReturnCodes.h"
#include "session_crypto/SharedSessionSecretIf.h"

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
                                         const std::string& brokerHostname,
                                         std::vector<unsigned char>& macTag) = 0;
    virtual OskaReturnCodes StoreAlgorithms(unsigned int masterSessionId,
                                            oska::common::AuthenticationAlgorithm auth,
                                            oska::common::AuthenticationAndCipheringAlgorithm authConf) = 0;
    virtual OskaReturnCodes MarkSecretAsConfirmed(unsigned int masterSessionId) = 0;
    // Deletes the whole trust store and empties every cache.
    virtual void ClearSecureStorage() = 0;
    // Removes the SMS, MAC keys, session keys and records older than the previous master
    // session.
    virtual void RemoveObsoleteKeys(unsigned int currentMsid) = 0;
    // Removes the session keys older than the previous session.
    virtual void RemoveObsoleteSessionKeys(unsigned int currentMsid, unsigned int currentSid) = 0;

    // Makes the shared session cryptography over the trust store with this id ("OSKA" in
    // the service). Throws std::runtime_error when the crypto library cannot be reached.
    static std::shared_ptr<SessionCryptoIf> Create(std::string trustStoreId);
};

}  // namespace oska::session_handler

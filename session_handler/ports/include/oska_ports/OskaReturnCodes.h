#pragma once

#include <cstdint>

namespace oska::session_handler {

// Result of the session cryptography and the message factory. Callers outside secure
// storage and message handling test only for eOk.
enum class [[nodiscard]] OskaReturnCodes : std::uint32_t{
    eOk = 0,
    eInvalidMasterSessionId = 1,  // a MAC tag was requested for master session id 0
    eConfirmationNotStored = 2,   // storing the confirmation flag failed
    eFailure = 3,                 // storing, key derivation, MAC, message creation, DH0 rejected
    eSecretNotFound = 4,          // no shared master secret for the master session id
    eNoSecretAvailable = 5,       // no confirmed secret at or below the given id
    eSecretUnconfirmed = 6,       // the secret exists but is not confirmed
    eInvalidMessage = 7,          // a DH2 message was rejected
    eTrustStoreNotFound = 8,      // looking up the trust store failed
};

}  // namespace oska::session_handler

#include <stdexcept>

#include "session_crypto/SessionCryptoIf.h"

namespace oska::session_handler {

// Placeholder until the trust-store backed implementation lands.
std::shared_ptr<SessionCryptoIf> SessionCryptoIf::Create(std::string /*trustStoreId*/)
{
    throw std::runtime_error("SessionCrypto not available yet");
}

}  // namespace oska::session_handler

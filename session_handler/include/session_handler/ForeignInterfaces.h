#pragma once

// Interfaces of the session cryptography and the message factory, declared only: the
// interfaces of this folder name them, but these types must not make this folder depend
// on those components (they depend on it).

namespace oska::session_handler {

class SessionCryptoIf;
class MessageFactoryIf;

}  // namespace oska::session_handler

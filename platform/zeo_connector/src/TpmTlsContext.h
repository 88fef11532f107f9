#pragma once

#include <string>

#include "zeo_connector/ZeoConnectorSettings.h"

struct mosquitto;

namespace zeo_connector {

// Gives `mosq` a TLS context of its own whose client key is the TPM's (OSKA_BROKER_TPM_KEY):
// the certificate chain from the certificate file, the key a handle into the TPM, the
// library's defaults (CA file, protocol floor, host name check) applied on top. False with
// `error` set when the TPM or its key cannot be used.
bool UseTpmClientKey(struct mosquitto* mosq, const ZeoConnectorSettings& settings, std::string& error);

}  // namespace zeo_connector

#pragma once

#include <string>

#include "zeo_connector/ZeoConnectorSettings.h"

struct mosquitto;

namespace zeo_connector {

// Gives `mosq` a TLS context of its own whose client key is the TPM's (OSKA_BROKER_TPM_KEY):
// the certificate chain from the certificate file, signatures by the TPM, the broker
// verified against the CA file and `host`, TLS 1.2 or newer. False with `error` set when the
// TPM, its key or the files cannot be used.
bool UseTpmClientKey(struct mosquitto* mosq, const ZeoConnectorSettings& settings, const std::string& host,
                     std::string& error);

}  // namespace zeo_connector

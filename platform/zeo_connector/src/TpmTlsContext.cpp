#include "TpmTlsContext.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include "dornek/sec/crypto/TpmKeyLoader.h"

namespace zeo_connector {

bool UseTpmClientKey(struct mosquitto* mosq, const ZeoConnectorSettings& settings, std::string& error) {
    using SslCtxPtr = dornek::sec::crypto::OpenSslPtr<SSL_CTX, SSL_CTX_free>;
    auto key = dornek::sec::crypto::LoadTpmSigningKey({settings.tpmTcti, settings.tpmKey});
    if (key.isError()) {
        error = "OSKA_BROKER_TPM_KEY: " + key.getError().message;
        return false;
    }
    // A context of the default library context: only the client's signature is the TPM's.
    const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.getObject().get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        error = "TLS set-up with the TPM's client key failed: " + dornek::sec::crypto::TakeOpenSslError();
        return false;
    }
    // The library takes its own reference to the context and applies its defaults (CA file,
    // protocol floor, host name check) on top.
    if (mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx.get()) != MOSQ_ERR_SUCCESS) {
        error = "TLS set-up with the TPM's client key failed: the MQTT library refused the context";
        return false;
    }
    return true;
}

}  // namespace zeo_connector

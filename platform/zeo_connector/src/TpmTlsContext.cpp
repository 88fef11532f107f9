#include "TpmTlsContext.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include "dornek/sec/crypto/TpmKeyLoader.h"

namespace zeo_connector {

bool UseTpmClientKey(struct mosquitto* mosq, const ZeoConnectorSettings& settings, const std::string& host,
                     std::string& error) {
    using SslCtxPtr = dornek::sec::crypto::OpenSslPtr<SSL_CTX, SSL_CTX_free>;
    auto key = dornek::sec::crypto::LoadTpmSigningKey({settings.tpmTcti, settings.tpmKey});
    if (key.isError()) {
        error = "OSKA_BROKER_TPM_KEY: " + key.getError().message;
        return false;
    }
    // A context of the default library context (only the client's signature is the TPM's),
    // configured here in full: the broker verified against the CA file, its certificate
    // matching the host name (or IP address) of the broker URL, TLS 1.2 or newer. The MQTT
    // library's own defaults are not applied on top: its verification callback expects
    // state it sets up only for contexts it makes itself.
    const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    X509_VERIFY_PARAM* param = ctx ? SSL_CTX_get0_param(ctx.get()) : nullptr;
    const bool isAddress =
        host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos;
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx.get(), settings.caFile.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.getObject().get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1 ||
        (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0)) != 1) {
        error = "TLS set-up with the TPM's client key failed: " + dornek::sec::crypto::TakeOpenSslError();
        return false;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The library takes its own reference to the context.
    if (mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx.get()) != MOSQ_ERR_SUCCESS) {
        error = "TLS set-up with the TPM's client key failed: the MQTT library refused the context";
        return false;
    }
    return true;
}

}  // namespace zeo_connector

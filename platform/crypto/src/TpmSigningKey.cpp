// Signing keys of the default library context whose signatures a TPM makes.
//
// OpenSSL 3.0 uses a provider's key only in the provider's own library context, and in the
// TPM's context every digest runs in the TPM as well: TLS hashes its transcript and copies
// those hashes again and again, a TPM offers only a few object slots (a software TPM without
// resource manager three), and the handshake fails. So the layers that sign (CMS, TLS) keep
// working in the default context with software algorithms, and only the signature of a
// digest is the TPM's: the key they get is an EC key whose signing method hands the digest
// to the TPM key (EVP_PKEY_sign through the tpm2 provider). The method interface is
// deprecated in OpenSSL 3 but the only hook 3.0 offers; hence the suppression, in this file
// only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <vector>

#include "dornek/sec/crypto/TpmKeyLoader.h"

namespace dornek::sec::crypto {
namespace {

using EcKeyPtr = OpenSslPtr<EC_KEY, EC_KEY_free>;

// What the EC key's signing method signs with: the TPM key in its library context.
struct TpmSigner {
    EvpPkeyPtr key;
    OSSL_LIB_CTX* context{nullptr};
};

void FreeSigner(void* /*parent*/, void* signer, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
                void* /*argp*/) {
    delete static_cast<TpmSigner*>(signer);
}

int SignerIndex() {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSigner);
    return index;
}

// The digest signed by the TPM; the DER ECDSA signature in `signature`.
int SignInTpm(int /*type*/, const unsigned char* digest, int digestLength, unsigned char* signature,
              unsigned int* signatureLength, const BIGNUM* /*kinv*/, const BIGNUM* /*r*/, EC_KEY* ecKey) {
    const auto* signer = static_cast<const TpmSigner*>(EC_KEY_get_ex_data(ecKey, SignerIndex()));
    if (signer == nullptr || digestLength <= 0) return 0;
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(signer->context, signer->key.get(), nullptr));
    std::size_t length = static_cast<std::size_t>(ECDSA_size(ecKey));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature, &length, digest, static_cast<std::size_t>(digestLength)) != 1) {
        return 0;
    }
    *signatureLength = static_cast<unsigned int>(length);
    return 1;
}

ECDSA_SIG* SignSigInTpm(const unsigned char* digest, int digestLength, const BIGNUM* kinv, const BIGNUM* r,
                        EC_KEY* ecKey) {
    std::vector<unsigned char> der(static_cast<std::size_t>(ECDSA_size(ecKey)));
    unsigned int length = 0;
    if (SignInTpm(0, digest, digestLength, der.data(), &length, kinv, r, ecKey) != 1) return nullptr;
    const unsigned char* cursor = der.data();
    return d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
}

const EC_KEY_METHOD* TpmSigningMethod() {
    static EC_KEY_METHOD* method = [] {
        EC_KEY_METHOD* made = EC_KEY_METHOD_new(EC_KEY_get_default_method());
        if (made != nullptr) {
            int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
            EC_KEY_METHOD_get_sign(made, nullptr, &setup, nullptr);
            EC_KEY_METHOD_set_sign(made, SignInTpm, setup, SignSigInTpm);
        }
        return made;
    }();
    return method;
}

// An EC key of the default library context: the TPM key's public half, signing in the TPM.
// A P-256 EC key of its own holding the TPM key's public point (not the TPM key's legacy
// copy, which the TPM key would keep a reference to: neither would ever be freed, and the
// TPM object never flushed).
EcKeyPtr PublicHalf(const EVP_PKEY* tpmKey) {
    std::vector<unsigned char> point(133);
    std::size_t length = 0;
    EcKeyPtr ecKey(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    if (!ecKey || EVP_PKEY_is_a(tpmKey, "EC") != 1 ||
        EVP_PKEY_get_octet_string_param(tpmKey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        EC_KEY_oct2key(ecKey.get(), point.data(), length, nullptr) != 1) {
        return nullptr;
    }
    return ecKey;
}

EvpPkeyPtr BridgeKey(EvpPkeyPtr tpmKey, OSSL_LIB_CTX* context) {
    EcKeyPtr ecKey = PublicHalf(tpmKey.get());
    const EC_KEY_METHOD* method = TpmSigningMethod();
    if (!ecKey || method == nullptr || EC_KEY_set_method(ecKey.get(), method) != 1) return nullptr;
    auto* signer = new TpmSigner{std::move(tpmKey), context};
    if (EC_KEY_set_ex_data(ecKey.get(), SignerIndex(), signer) != 1) {
        delete signer;
        return nullptr;
    }
    EvpPkeyPtr bridge(EVP_PKEY_new());
    if (!bridge || EVP_PKEY_assign_EC_KEY(bridge.get(), ecKey.get()) != 1) return nullptr;
    static_cast<void>(ecKey.release());  // owned by `bridge` now
    return bridge;
}

}  // namespace

ErrorOrObjectResult<EvpPkeyPtr> LoadTpmSigningKey(const TpmKeyLocation& location) {
    auto key = LoadTpmKey(location);
    if (key.isError()) {
        return key.getError();
    }
    auto context = TpmLibraryContext(location.tcti);
    if (context.isError()) {
        return context.getError();
    }
    EvpPkeyPtr bridge = BridgeKey(key.takeObject(), context.getObject());
    if (!bridge) {
        return CryptoError{CryptoResultCode::kCryptoFailure,
                           "cannot make a signing key for TPM key '" + location.key + "': " + TakeOpenSslError()};
    }
    return bridge;
}

}  // namespace dornek::sec::crypto

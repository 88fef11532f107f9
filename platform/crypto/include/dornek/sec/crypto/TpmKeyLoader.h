#pragma once

#include <openssl/types.h>

#include "dornek/sec/crypto/CryptoAllocator.h"
#include "dornek/sec/crypto/CryptoResult.h"
#include "dornek/sec/crypto/OpenSslHandles.h"
#include "dornek/sec/crypto/TpmKeys.h"

namespace dornek::sec::crypto {

// The OpenSSL library context of one TPM connection: the default provider and the tpm2
// provider, the tpm2 one preferred (OpenSSL 3.0 signs with a provider's key only through
// that provider's own algorithms when it is preferred). Only keys are loaded and digests
// signed in it; CMS and TLS work in the default context (LoadTpmSigningKey). Made on first
// use and kept for the life of the process (its keys refer to it); one per transmission
// interface, so the ECU key and the broker key share one TPM connection.
ErrorOrObjectResult<OSSL_LIB_CTX*> TpmLibraryContext(const std::string& tcti);

// The key, a handle to the TPM object (its private part never leaves the TPM), usable only
// in `TpmLibraryContext(location.tcti)`.
ErrorOrObjectResult<EvpPkeyPtr> LoadTpmKey(const TpmKeyLocation& location);

// The TPM key as a signing key of the default library context, for CMS and TLS: an EC key
// holding the public key, whose every signature of a digest the TPM makes. It has no
// private key of its own; it keeps the TPM key loaded while it lives.
ErrorOrObjectResult<EvpPkeyPtr> LoadTpmSigningKey(const TpmKeyLocation& location);

// Decrypts `wrapped` (RSAES-PKCS1-v1_5, one RSA block) with the TPM's RSA key at `location`:
// the TPM does the private-key operation. The plain text, of any length, is returned in a
// buffer that is wiped when freed.
ErrorOrObjectResult<CryptoBuffer> TpmDecrypt(const TpmKeyLocation& location, const unsigned char* wrapped,
                                             std::size_t size);

}  // namespace dornek::sec::crypto

#pragma once

#include <memory>

#include "dornek/sec/crypto/CryptoApi.h"

namespace crypto_api_wrapper {

// The process-wide crypto library provider, initialised on the first call (thread-safe).
// Throws std::runtime_error when the library cannot be initialised.
std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider> GetCryptoApiInstance();

}  // namespace crypto_api_wrapper

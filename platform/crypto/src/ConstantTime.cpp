/*
 * Compares two ranges of equal length in time independent of their contents.
 */
#include "dornek/sec/crypto/ConstantTime.h"

#include <openssl/crypto.h>

namespace dornek::sec::crypto {

bool EqualInConstantTime(const void* a, const void* b, std::size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

}  // namespace dornek::sec::crypto

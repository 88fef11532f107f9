#pragma once

#include "dornek/sec/crypto/CryptoAllocator.h"
#include "dornek/sec/crypto/CryptoResult.h"
#include "dornek/sec/crypto/CryptoSettings.h"

namespace dornek::sec::crypto {

// The 32-byte key that seals every trust store item, from (in this order) the configured
// key file, the systemd credential, or the key file in the state directory, which is made
// on first use. A key file holds 32 raw bytes or 64 hexadecimal digits (a final newline is
// allowed) and must not be accessible by group or others. Without `createIfMissing` nothing
// is made: a missing key file is an error and the state directory is left as it is.
ErrorOrObjectResult<CryptoBuffer> LoadKeyEncryptionKey(const CryptoSettings& settings, bool createIfMissing = true);

}  // namespace dornek::sec::crypto

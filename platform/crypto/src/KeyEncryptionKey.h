#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "FileAccess.h"
#include "LockedKey.h"
#include "dornek/sec/crypto/CryptoAllocator.h"
#include "dornek/sec/crypto/CryptoResult.h"
#include "dornek/sec/crypto/CryptoSettings.h"

namespace dornek::sec::crypto {

// The 32-byte key that seals every trust store item, from (in this order) the configured
// key file, the systemd credential, or the key file in the state directory, which is made
// on first use. A key file holds 32 raw bytes or 64 hexadecimal digits (a final newline is
// allowed) and must not be accessible by group or others. Without `createIfMissing` nothing
// is made: a missing key file is an error and the state directory is left as it is. With a
// trust store TPM key in the settings the file holds the key wrapped by it (one
// kWrappedKeyPemName block), which the TPM unwraps; nothing is made then either.
ErrorOrObjectResult<CryptoBuffer> LoadKeyEncryptionKey(const CryptoSettings& settings, bool createIfMissing = true);

// LoadKeyEncryptionKey for one set of settings, read again only when the file it comes from
// changes: each use takes the status of the file the lookup order points to now (one or two
// lstat calls) and compares it with that of the file read last. The kept copy lives in locked
// memory, wiped on release. Thread-safe.
class KeyEncryptionKeyCache {
public:
    explicit KeyEncryptionKeyCache(CryptoSettings settings) : settings_(std::move(settings)) {}

    ErrorOrObjectResult<CryptoBuffer> Load(bool createIfMissing = true);

private:
    std::mutex mutex_;
    CryptoSettings settings_;
    std::filesystem::path path_;  // where the kept key was read from
    files::FileStamp stamp_;      // and that file's status before it was read
    std::unique_ptr<LockedKey> key_;
};

}  // namespace dornek::sec::crypto

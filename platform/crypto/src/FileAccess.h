#pragma once

#include <filesystem>
#include <string>

#include "dornek/sec/crypto/CryptoAllocator.h"
#include "dornek/sec/crypto/CryptoResult.h"

// Small POSIX file helpers with the error handling this library needs.
namespace dornek::sec::crypto::files {

// Creates the directory (mode 0700) and missing parents; an existing directory is kept.
CryptoStatus EnsurePrivateDirectory(const std::filesystem::path& directory);
// The whole file; kNotFound when it does not exist.
ErrorOrObjectResult<CryptoBuffer> ReadSecretFile(const std::filesystem::path& path);
// Writes a new file with mode 0600 durably (fsync of file and directory); fails with
// kStorageFailure when the file already exists.
CryptoStatus CreatePrivateFile(const std::filesystem::path& path, const CryptoBuffer& content);
// fsync of a directory so that a created or removed entry survives power loss.
CryptoStatus SyncDirectory(const std::filesystem::path& directory);

}  // namespace dornek::sec::crypto::files

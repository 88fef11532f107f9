#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoAllocator.h"
#include "dornek/sec/crypto/CryptoResult.h"

// Small POSIX file helpers with the error handling this library needs.
namespace dornek::sec::crypto::files {

// Creates the directory (mode 0700) and missing parents, each made durable by a sync of the
// folder that holds it; an existing directory is kept.
CryptoStatus EnsurePrivateDirectory(const std::filesystem::path& directory);
// What tells one state of a file from another without reading it: the file itself (device,
// inode), its size and mode, and its modification and change times to the nanosecond. A file
// replaced by a rename, rewritten or given another mode gets another stamp.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::uint32_t mode = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
// One lstat; empty when there is no such entry or it cannot be examined.
std::optional<FileStamp> StampOf(const std::filesystem::path& path);
// Keys, certificates and other small secret-bearing files are at most this large.
inline constexpr std::size_t kMaxSecretFileBytes = std::size_t{1024} * 1024;
// The whole file, in a buffer that is zeroed on release; kNotFound when it does not exist,
// kInvalidArgument when larger than kMaxSecretFileBytes. `stamp`, when given, receives the stamp
// of the file that was read (from the open descriptor, so it belongs to exactly that content).
ErrorOrObjectResult<CryptoBuffer> ReadSecretFile(const std::filesystem::path& path, FileStamp* stamp = nullptr);
// The same for a public file of at most `limit` bytes; `what` names its kind in the error
// ("... is too large: more than N bytes for <what>").
ErrorOrObjectResult<std::vector<unsigned char>> ReadPublicFile(const std::filesystem::path& path, std::size_t limit,
                                                               const char* what, FileStamp* stamp = nullptr);
// Writes a new file with mode 0600 durably (fsync of file and directory); fails with
// kStorageFailure when the file already exists.
CryptoStatus CreatePrivateFile(const std::filesystem::path& path, const CryptoBuffer& content);
// fsync of a directory so that a created or removed entry survives power loss.
CryptoStatus SyncDirectory(const std::filesystem::path& directory);

}  // namespace dornek::sec::crypto::files

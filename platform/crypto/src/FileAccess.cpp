/*
 * Reads small files whole under a size limit, and creates files and directories so that they
 * survive a power loss. Both public readers share one template that checks the type and size on
 * the open descriptor and can hand back a stamp of exactly that file. Writers sync the content
 * first and then the directory holding the new name, through SyncDirectory. System call failures
 * are returned as results with the errno text.
 */
#include "FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <vector>

namespace dornek::sec::crypto::files {
namespace {

std::string Errno(int error) { return std::strerror(error); }

// A failed file operation. Callers read errno into `error` before they build the text,
// which may allocate and change errno.
CryptoStatus Failure(const std::string& what, int error) {
    return CryptoStatus::Error(CryptoResultCode::kStorageFailure, what + ": " + Errno(error));
}

// Closes the descriptor on every return path. A failed open may be wrapped too: the negative value
// is kept for the caller's check and not closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor twice, the second time perhaps one that has since
    // been reused.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Used for both lstat and fstat results, so the stamp of an unchanged regular file compares equal
// whether taken by path or from the open descriptor.
FileStamp StampOfStatus(const struct stat& status) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.inode = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::int64_t>(status.st_size);
    stamp.mode = static_cast<std::uint32_t>(status.st_mode);
    stamp.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    stamp.changedSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
    stamp.changedNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    return stamp;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
    struct stat status {};
    // For a symbolic link this describes the link itself, in keeping with the readers below, which
    // refuse to open one.
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return StampOfStatus(status);
}

CryptoStatus EnsurePrivateDirectory(const std::filesystem::path& directory) {
    std::error_code ignored;  // failures show in mkdir and in the check after it
    if (std::filesystem::is_directory(directory, ignored)) {
        return {};
    }
    // The missing folders, innermost first. A folder made here survives a power cut only once
    // the folder holding its entry is synced, so each parent is synced after its child is made.
    auto innermost = directory.lexically_normal();
    if (innermost.filename().empty() && innermost.has_parent_path()) {
        innermost = innermost.parent_path();  // "state/" names "state"
    }
    std::vector<std::filesystem::path> missing;
    // Walks outward until a folder exists: for /a/b/c with only /a present it collects /a/b/c,
    // then /a/b. A relative path ends at its empty parent.
    for (auto folder = innermost; !folder.empty() && !std::filesystem::exists(folder, ignored);
         folder = folder.parent_path()) {
        missing.push_back(folder);
        // The root is its own parent, so without this stop the loop might not end.
        if (folder == folder.parent_path()) {
            break;
        }
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        // The parents get the usual mode (umask applies), the state folder itself 0700.
        const mode_t mode = std::next(folder) == missing.rend() ? 0700 : 0777;
        // EEXIST is accepted because another process may have made the folder since the walk; if
        // the entry is something else, the check after the loop catches it.
        if (::mkdir(folder->c_str(), mode) != 0 && errno != EEXIST) {
            const int error = errno;
            return Failure("cannot create directory " + folder->string(), error);
        }
        // A relative name of one part, such as "state", has its entry in the current directory.
        const auto parent = folder->has_parent_path() ? folder->parent_path() : std::filesystem::path(".");
        auto synced = SyncDirectory(parent);
        if (synced.isError()) {
            return synced;
        }
    }
    if (!std::filesystem::is_directory(directory, ignored)) {
        return CryptoStatus::Error(CryptoResultCode::kStorageFailure, directory.string() + " is not a directory");
    }
    return {};
}

namespace {

// The whole regular file at `path`, at most `limit` bytes; `Buffer` is the zeroing buffer for
// secrets or a plain vector for public files. The read chunk is wiped either way.
template <typename Buffer>
ErrorOrObjectResult<Buffer> ReadWholeFile(const std::filesystem::path& path, std::size_t limit, FileStamp* stamp,
                                          const char* what) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in
    // earlier components are still followed.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) {
        const int error = errno;
        return CryptoError{error == ENOENT ? CryptoResultCode::kNotFound : CryptoResultCode::kStorageFailure,
                           "cannot open " + path.string() + ": " + Errno(error)};
    }
    struct stat status {};
    // A directory can be opened read-only as well, so the type has to be checked. Using the
    // descriptor ties the check to the file that is read, even if the path is replaced meanwhile.
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return CryptoError{CryptoResultCode::kStorageFailure, path.string() + " is not a regular file"};
    }
    if (stamp != nullptr) {
        *stamp = StampOfStatus(status);
    }
    const auto tooLarge = [&] {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           path.string() + " is too large: more than " + std::to_string(limit) + " bytes for " + what};
    };
    // Refuses a large file before memory is reserved for it; the loop checks again, since this
    // size is only a snapshot.
    if (static_cast<std::uint64_t>(status.st_size) > limit) {
        return tooLarge();
    }
    Buffer content;
    // With the whole size reserved, a file that does not grow is appended without moving the
    // content to a new allocation.
    content.reserve(static_cast<std::size_t>(status.st_size));
    unsigned char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(fd.Get(), chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            ::explicit_bzero(chunk, sizeof(chunk));
            return CryptoError{CryptoResultCode::kStorageFailure, "cannot read " + path.string() + ": " + Errno(error)};
        }
        if (count == 0) {
            break;
        }
        content.insert(content.end(), chunk, chunk + count);
        // Checked after each chunk, so the buffer exceeds the limit by at most 4096 bytes before
        // the read is refused.
        if (content.size() > limit) {  // grew while being read
            ::explicit_bzero(chunk, sizeof(chunk));
            return tooLarge();
        }
    }
    ::explicit_bzero(chunk, sizeof(chunk));
    return content;
}

}  // namespace

ErrorOrObjectResult<CryptoBuffer> ReadSecretFile(const std::filesystem::path& path, FileStamp* stamp) {
    return ReadWholeFile<CryptoBuffer>(path, kMaxSecretFileBytes, stamp, "a key or certificate file");
}

ErrorOrObjectResult<std::vector<unsigned char>> ReadPublicFile(const std::filesystem::path& path, std::size_t limit,
                                                               const char* what, FileStamp* stamp) {
    return ReadWholeFile<std::vector<unsigned char>>(path, limit, stamp, what);
}

CryptoStatus CreatePrivateFile(const std::filesystem::path& path, const CryptoBuffer& content) {
    // O_EXCL refuses an existing entry instead of overwriting it, and the mode applies from
    // creation on, so the file never has wider access, not even while it is being filled.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.Get() < 0) {
        const int error = errno;
        return Failure("cannot create " + path.string(), error);
    }
    std::size_t written = 0;
    while (written < content.size()) {
        // One write may take fewer bytes than asked, so each round continues behind those already
        // written.
        const ssize_t count = ::write(fd.Get(), content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // A write that returns 0 sets no errno; treating it as EIO ends the loop instead of
            // retrying forever.
            const int error = count < 0 ? errno : EIO;
            return Failure("cannot write " + path.string(), error);
        }
        written += static_cast<std::size_t>(count);
    }
    // The content is made durable before the directory entry, so success means that both the bytes
    // and the name have been synced.
    if (::fsync(fd.Get()) != 0) {
        const int error = errno;
        return Failure("cannot sync " + path.string(), error);
    }
    return SyncDirectory(path.parent_path());
}

CryptoStatus SyncDirectory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
        const int error = errno;
        return Failure("cannot open directory " + directory.string() + " to sync it", error);
    }
    if (::fsync(fd.Get()) != 0) {
        const int error = errno;
        return Failure("cannot sync directory " + directory.string(), error);
    }
    return {};
}

}  // namespace dornek::sec::crypto::files

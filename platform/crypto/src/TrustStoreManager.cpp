/*
 * Turns trust store ids into database files below the state directory and hands out handles to
 * them. Creating and looking up share one path: check the id, load the key-encryption key, then
 * ask a process-wide registry, which reuses the live handle of a file while its key matches.
 * Read-only opening bypasses the registry. Deletion marks the registered handle first and then
 * unlinks the files, so a later open starts from a new object.
 */
#include "TrustStoreManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <mutex>
#include <string>

#include "FileAccess.h"
#include "KeyEncryptionKey.h"
#include "Names.h"
#include "TrustStore.h"
#include "ZephStore.h"
#include "hvl_logging/HVLLogging.h"

namespace dornek::sec::crypto {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

// One TrustStore object per database file in the process, so that deleting a store
// reaches every handle of it.
class OpenTrustStores {
public:
    static OpenTrustStores& Instance() {
        static OpenTrustStores instance;
        return instance;
    }

    ErrorOrObjectResult<std::shared_ptr<TrustStore>> Open(const std::filesystem::path& path, const std::string& id,
                                                          CryptoBuffer kek, bool create) {
        // Held across the database open as well: two threads asking for the same path at once
        // could otherwise both miss and build two TrustStore objects for one file.
        std::lock_guard lock(mutex_);
        auto found = stores_.find(path);
        if (found != stores_.end()) {
            // lock() takes a strong reference, so the handle cannot be destroyed between the key
            // check and the return. An expired entry or another key falls through to a real open,
            // where the database itself judges the key.
            if (auto store = found->second.lock(); store && store->MatchesKey(kek)) {
                return store;
            }
        }
        auto database = TrustStoreDatabase::Open(path, id, std::move(kek), create);
        if (database.isError()) {
            return database.getError();
        }
        auto store = std::make_shared<TrustStore>(path, database.takeObject());
        stores_[path] = store;
        return store;
    }

    // Marks the handle that callers may still hold and drops the entry, so the next Open of this
    // path builds a new object. An unknown path or an expired handle is no error.
    void Forget(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        auto found = stores_.find(path);
        if (found != stores_.end()) {
            if (auto store = found->second.lock()) {
                store->MarkDeleted();
            }
            stores_.erase(found);
        }
    }

private:
    std::mutex mutex_;
    // Weak references, so the registry does not keep a store alive after its last caller; the
    // expired entry stays until the path is opened again or forgotten.
    std::map<std::filesystem::path, std::weak_ptr<TrustStore>> stores_;
};

CryptoError InvalidId() {
    return CryptoError{CryptoResultCode::kInvalidArgument,
                       "trust store id must be 1 to 64 letters, digits, '-' or '_'"};
}

}  // namespace

ErrorOrObjectResult<std::shared_ptr<ITrustStore>> TrustStoreManager::Open(const std::string& id, bool create) {
    if (!IsSafeName(id, kMaxTrustStoreIdLength)) {
        return InvalidId();
    }
    const auto path = TrustStorePath(settings_.stateDirectory, id);
    std::error_code error;
    // Checked before the key is loaded, so looking up an absent store fails without needing the
    // key. With create the check is skipped and the database open decides between making and
    // opening.
    if (!create && !std::filesystem::exists(path, error)) {
        return CryptoError{CryptoResultCode::kNotFound, "trust store '" + id + "' does not exist"};
    }
    // Loaded even when the store is already open in this process, because the registry compares it
    // with the key of the live handle.
    auto kek = keyEncryptionKey_.Load();
    if (kek.isError()) {
        HVLLogging::LogError(HVLLogEntry("CryptoLib: ") << kek.getError().message);
        return kek.getError();
    }
    auto store = OpenTrustStores::Instance().Open(path, id, kek.takeObject(), create);
    if (store.isError()) {
        // Absence is ordinary; anything else (damage, wrong key, newer layout) needs an operator.
        if (store.getError().code != CryptoResultCode::kNotFound) {
            HVLLogging::LogError(HVLLogEntry("CryptoLib: ") << store.getError().message);
        }
        return store.getError();
    }
    return std::shared_ptr<ITrustStore>(store.takeObject());
}

// An id whose database already exists is opened, not refused or replaced.
ErrorOrObjectResult<std::shared_ptr<ITrustStore>> TrustStoreManager::createTrustStore(const std::string& id) {
    return Open(id, true);
}

ErrorOrObjectResult<std::shared_ptr<ITrustStore>> TrustStoreManager::lookupForTrustStore(const std::string& id) {
    return Open(id, false);
}

ErrorOrObjectResult<std::shared_ptr<ITrustStore>> TrustStoreManager::openTrustStoreReadOnly(const std::string& id) {
    if (!IsSafeName(id, kMaxTrustStoreIdLength)) {
        return InvalidId();
    }
    const auto path = TrustStorePath(settings_.stateDirectory, id);
    // Only a store that is not there "does not exist": one this user may not reach or read
    // says so, with the file, so that the reader knows to ask for access, not for a store.
    const auto refused = [&path](const char* what, int error) {
        return CryptoError{CryptoResultCode::kStorageFailure, std::string(what) + " " + path.string() + ": " +
                                                                  std::strerror(error) + " (uid " +
                                                                  std::to_string(::geteuid()) + ")"};
    };
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // Copied at once, since building the messages below may change errno.
        const int error = errno;
        if (error != ENOENT) {
            return refused("cannot reach", error);
        }
        return CryptoError{CryptoResultCode::kNotFound,
                           "trust store '" + id + "' does not exist in " + settings_.stateDirectory.string()};
    }
    if (::access(path.c_str(), R_OK) != 0) {
        return refused("cannot read", errno);
    }
    auto kek = keyEncryptionKey_.Load(false);
    if (kek.isError()) {
        return kek.getError();
    }
    // Kept apart from the shared handles: a writer in this process never gets this one.
    auto database = TrustStoreDatabase::OpenReadOnly(path, id, kek.takeObject());
    if (database.isError()) {
        return database.getError();
    }
    // Not entered in the registry, so deleteTrustStore does not mark this handle.
    return std::shared_ptr<ITrustStore>(std::make_shared<TrustStore>(path, database.takeObject()));
}

CryptoResultCode TrustStoreManager::deleteTrustStore(const std::string& id) {
    if (!IsSafeName(id, kMaxTrustStoreIdLength)) {
        return CryptoResultCode::kInvalidArgument;
    }
    const auto path = TrustStorePath(settings_.stateDirectory, id);
    // Comes before the existence check, so a live handle is marked even if its file has already
    // vanished and the call returns kNotFound.
    OpenTrustStores::Instance().Forget(path);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return CryptoResultCode::kNotFound;
    }
    // The database goes first: once it is gone the store is gone, and a journal left by an
    // interruption after this point is removed before a new database of the name is made.
    bool removed = true;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.string() + suffix;
        // ENOENT is normal for the two side files, which SQLite usually removes on a clean close.
        // Another failure is logged and the loop goes on, so one stuck file does not keep the
        // rest.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            HVLLogging::LogError(HVLLogEntry("CryptoLib: ")
                                 << "cannot remove " << file << ": " << std::strerror(errno));
            removed = false;
        }
    }
    // The unlinks are sure to survive a power loss only once the directory is synced, hence a
    // failed sync counts as a failed deletion even if the files are gone.
    const auto synced = files::SyncDirectory(path.parent_path());
    if (synced.isError()) {
        HVLLogging::LogError(HVLLogEntry("CryptoLib: ")
                             << synced.getError().message << " after deleting trust store '" << id << "'");
        removed = false;
    }
    return removed ? CryptoResultCode::kSuccess : CryptoResultCode::kStorageFailure;
}

// Checks the directory alone and builds a new store object per call; a missing item shows up when
// it is loaded.
ErrorOrObjectResult<std::shared_ptr<IZEPHStore>> TrustStoreManager::lookupForZEPHStore() {
    std::error_code error;
    if (!std::filesystem::is_directory(settings_.zephDirectory, error)) {
        return CryptoError{CryptoResultCode::kNotFound,
                           "ZEPH store directory " + settings_.zephDirectory.string() + " does not exist"};
    }
    return std::shared_ptr<IZEPHStore>(std::make_shared<ZephStore>(settings_.zephDirectory, settings_.ecuTpmKey));
}

}  // namespace dornek::sec::crypto

#include "KeyEncryptionKey.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "CryptoPrimitives.h"
#include "FileAccess.h"
#include "hvl_logging/HVLLogging.h"

namespace dornek::sec::crypto {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

ErrorOrObjectResult<CryptoBuffer> ParseKey(CryptoBuffer content, const std::filesystem::path& path) {
    if (content.size() == primitives::kKeyEncryptionKeySize) {
        return content;
    }
    const std::string_view marker(kTrustStoreKeyCredentialAbsent);
    if (std::string_view(reinterpret_cast<const char*>(content.data()), content.size()) == marker) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           path.string() + " is the unit's stand-in: systemd found no file to load the credential " +
                               kTrustStoreKeyCredential + " from (LoadCredential=)"};
    }
    const std::size_t size = content.size();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.pop_back();
    }
    if (content.size() == 2 * primitives::kKeyEncryptionKeySize) {
        CryptoBuffer key(primitives::kKeyEncryptionKeySize);
        bool valid = true;
        for (std::size_t i = 0; i < key.size(); ++i) {
            const int high = HexValue(content[2 * i]);
            const int low = HexValue(content[2 * i + 1]);
            valid = valid && high >= 0 && low >= 0;
            key[i] = static_cast<unsigned char>(((high & 0xF) << 4) | (low & 0xF));
        }
        if (valid) {
            return key;
        }
    }
    return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                       "key file " + path.string() + " holds " + std::to_string(size) +
                           " bytes; a trust store key is 32 raw bytes or 64 hexadecimal digits"};
}

ErrorOrObjectResult<CryptoBuffer> ReadKeyFile(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && (status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return CryptoError{
            CryptoResultCode::kKeyEncryptionKeyUnavailable,
            "key file " + path.string() + " is accessible by group or others (mode " + mode + "); restrict it to 0600"};
    }
    auto content = files::ReadSecretFile(path);
    if (content.isError()) {
        const auto code = content.getError().code == CryptoResultCode::kNotFound
                              ? CryptoResultCode::kNotFound
                              : CryptoResultCode::kKeyEncryptionKeyUnavailable;
        return CryptoError{code, "trust store key: " + content.getError().message};
    }
    return ParseKey(content.takeObject(), path);
}

// Makes the key file atomically: a complete temporary file is linked into place, so a
// concurrent or interrupted first start never leaves a partial key behind.
ErrorOrObjectResult<CryptoBuffer> GenerateKeyFile(const std::filesystem::path& path) {
    auto key = primitives::RandomKey(primitives::kKeyEncryptionKeySize);
    if (key.isError()) {
        return key;
    }
    const std::filesystem::path temporary = path.string() + ".new." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const auto created = files::CreatePrivateFile(temporary, key.getObject());
    if (created.isError()) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "trust store key: " + created.getError().message};
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temporary.c_str());
    const auto synced = files::SyncDirectory(path.parent_path());
    if (linked != 0) {
        if (linkError == EEXIST) {
            return ReadKeyFile(path);  // another process made it first (and synced it)
        }
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "trust store key: cannot create " + path.string()};
    }
    // A key whose name may not survive a power loss must not seal a store yet; the next
    // attempt reads the file and goes on.
    if (synced.isError()) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "trust store key: " + synced.getError().message};
    }
    HVLLogging::LogInfo(HVLLogEntry("CryptoLib: ") << "generated trust store key file " << path.string());
    return key;
}

}  // namespace

ErrorOrObjectResult<CryptoBuffer> LoadKeyEncryptionKey(const CryptoSettings& settings, bool createIfMissing) {
    if (!settings.keyFile.empty()) {
        auto key = ReadKeyFile(settings.keyFile);
        if (key.isError() && key.getError().code == CryptoResultCode::kNotFound) {
            return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable, key.getError().message};
        }
        return key;
    }
    if (!settings.credentialsDirectory.empty()) {
        const auto credential = settings.credentialsDirectory / kTrustStoreKeyCredential;
        auto key = ReadKeyFile(credential);
        if (!key.isError() || key.getError().code != CryptoResultCode::kNotFound) {
            return key;
        }
        HVLLogging::LogWarning(HVLLogEntry("CryptoLib: ")
                               << "credential " << kTrustStoreKeyCredential << " not provided; using the key file in "
                               << settings.stateDirectory.string());
    }
    const auto path = settings.stateDirectory / kGeneratedKeyFileName;
    auto key = ReadKeyFile(path);
    if (!key.isError() || key.getError().code != CryptoResultCode::kNotFound) {
        return key;
    }
    if (!createIfMissing) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "no trust store key: " + path.string() + " does not exist and neither " +
                               "OSKA_TRUST_STORE_KEY_FILE nor the credential " + kTrustStoreKeyCredential +
                               " is given"};
    }
    const auto directory = files::EnsurePrivateDirectory(settings.stateDirectory);
    if (directory.isError()) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "trust store key: " + directory.getError().message};
    }
    return GenerateKeyFile(path);
}

CryptoStatus CheckKeyEncryptionKey(const CryptoSettings& settings) {
    const auto named = [](const char* name, const std::filesystem::path& value, const CryptoError& error) {
        return CryptoStatus::Error(error.code, std::string(name) + "=" + value.string() + ": " + error.message);
    };
    if (!settings.keyFile.empty()) {
        const auto key = ReadKeyFile(settings.keyFile);
        return key.isError() ? named("OSKA_TRUST_STORE_KEY_FILE", settings.keyFile, key.getError()) : CryptoStatus();
    }
    if (!settings.credentialsDirectory.empty()) {
        const auto key = ReadKeyFile(settings.credentialsDirectory / kTrustStoreKeyCredential);
        if (!key.isError()) {
            return {};
        }
        if (key.getError().code != CryptoResultCode::kNotFound) {
            return named("CREDENTIALS_DIRECTORY", settings.credentialsDirectory, key.getError());
        }
    }
    // The state directory's key file is made on first use; only one that is there counts.
    const auto key = ReadKeyFile(settings.stateDirectory / kGeneratedKeyFileName);
    if (key.isError() && key.getError().code != CryptoResultCode::kNotFound) {
        return named("OSKA_STATE_DIR", settings.stateDirectory, key.getError());
    }
    return {};
}

ErrorOrObjectResult<CryptoBuffer> KeyEncryptionKeyCache::Load(bool createIfMissing) {
    std::lock_guard lock(mutex_);
    // The file LoadKeyEncryptionKey would read now, in its order.
    std::filesystem::path path = settings_.keyFile;
    std::optional<files::FileStamp> stamp;
    if (path.empty() && !settings_.credentialsDirectory.empty()) {
        path = settings_.credentialsDirectory / kTrustStoreKeyCredential;
        stamp = files::StampOf(path);
        if (!stamp) {
            path.clear();
        }
    }
    if (path.empty()) {
        path = settings_.stateDirectory / kGeneratedKeyFileName;
    }
    if (!stamp) {
        stamp = files::StampOf(path);
    }
    if (key_ && stamp && *stamp == stamp_ && path == path_) {
        const auto bytes = key_->Bytes();
        return CryptoBuffer(bytes.begin(), bytes.end());
    }
    key_.reset();
    auto key = LoadKeyEncryptionKey(settings_, createIfMissing);
    // Kept only with the status taken before the read: a change during the read shows at the
    // next use. A key made just now has no earlier status and is read again once.
    if (!key.isError() && stamp) {
        auto locked = std::make_unique<LockedKey>(key.getObject());
        if (locked->Valid()) {
            key_ = std::move(locked);
            path_ = path;
            stamp_ = *stamp;
        }
    }
    return key;
}

}  // namespace dornek::sec::crypto

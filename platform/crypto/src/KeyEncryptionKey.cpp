/*
 * Finds, checks and caches the 32-byte key that protects the trust store. LoadKeyEncryptionKey
 * tries the configured key file, then the systemd credential, then the key file in the state
 * directory, which it can also create. Between these steps kNotFound from ReadKeyFile means that
 * the next source may be tried, while any other failure ends the search. CheckKeyEncryptionKey and
 * KeyEncryptionKeyCache::Load follow the same order in code of their own, so a change to the order
 * has to be made in all three.
 */
#include "KeyEncryptionKey.h"

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "CryptoPrimitives.h"
#include "FileAccess.h"
#include "dornek/sec/crypto/TpmKeyLoader.h"
#include "hvl_logging/HVLLogging.h"

namespace dornek::sec::crypto {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit; ParseKey relies on the sign
// to spot bad input.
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

// The unit's stand-in for a credential systemd had no file for: an error, raw or wrapped.
std::optional<CryptoError> StandInProblem(const CryptoBuffer& content, const std::filesystem::path& path) {
    const std::string_view marker(kTrustStoreKeyCredentialAbsent);
    // The whole content must equal the marker; a file that merely contains it goes on to the
    // normal format checks.
    if (std::string_view(reinterpret_cast<const char*>(content.data()), content.size()) != marker) {
        return std::nullopt;
    }
    return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                       path.string() + " is the unit's stand-in: systemd found no file to load the credential " +
                           kTrustStoreKeyCredential + " from (LoadCredential=)"};
}

ErrorOrObjectResult<CryptoBuffer> ParseKey(CryptoBuffer content, const std::filesystem::path& path) {
    // Tested before line ends are trimmed, because a raw key may happen to end in the byte 0x0A
    // and must keep it.
    if (content.size() == primitives::kKeyEncryptionKeySize) {
        return content;
    }
    // Taken before trimming so that the error reports the size on disk: 63 digits and a newline
    // are reported as 64 bytes.
    const std::size_t size = content.size();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.pop_back();
    }
    if (content.size() == 2 * primitives::kKeyEncryptionKeySize) {
        CryptoBuffer key(primitives::kKeyEncryptionKeySize);
        bool valid = true;
        // Two digits make one byte: "3f" gives 3 and 15, so (3 << 4) | 15 = 63. The mask keeps the
        // shift away from a negative -1; a key with such a digit is dropped through `valid` after
        // the loop.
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

// A wrapped key file is exactly one PEM block labelled kWrappedKeyPemName, without headers,
// and nothing else but white space; the TPM unwraps it to exactly 32 bytes.
ErrorOrObjectResult<CryptoBuffer> UnwrapKey(const CryptoBuffer& content, const std::filesystem::path& path,
                                            const TpmKeyLocation& tpm) {
    const auto refused = [&path](const std::string& why) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "wrapped key file " + path.string() + " " + why};
    };
    const std::string begin = std::string("-----BEGIN ") + kWrappedKeyPemName + "-----";
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    // PEM_read_bio skips text in front of the first block, so this test is what refuses a file
    // with anything before its BEGIN line.
    if (text.rfind(begin, 0) != 0) {
        return refused("does not begin with " + begin);
    }
    // The BIO reads from `content` without copying it, so `content` must outlive it. The cast to
    // int fits because ReadSecretFile limits the file to 1 MiB.
    const BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
    // A failed parse leaves entries in OpenSSL's error queue for this thread, where a later call
    // could take them for its own.
    ERR_clear_error();
    const bool labelled = read && std::string_view(name) == kWrappedKeyPemName && *header == '\0';
    CryptoBuffer wrapped;
    // OpenSSL allocates the three buffers only on success. They are released before the label is
    // judged, so a block with the wrong label does not leak them; `name` and `header` must not be
    // used after this.
    if (read) {
        wrapped.assign(data, data + length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);  // the ciphertext, no secret
    }
    if (!labelled) {
        return refused("is not one " + begin + " block without headers (damaged base64 or end line?)");
    }
    char rest[64];
    // The BIO now stands behind the END line. The rest is read in pieces of up to 64 bytes, and a
    // second block or other text is refused while trailing white space passes.
    for (int got = 0; (got = BIO_read(bio.get(), rest, sizeof(rest))) > 0;) {
        if (std::string_view(rest, static_cast<std::size_t>(got)).find_first_not_of(" \t\r\n") !=
            std::string_view::npos) {
            return refused("holds more than its one block");
        }
    }
    auto key = TpmDecrypt(tpm, wrapped.data(), wrapped.size());
    if (key.isError()) {
        return refused("cannot be unwrapped: " + key.getError().message);
    }
    // With this check a caller gets 32 bytes whether the key file was raw, hexadecimal or wrapped.
    if (key.getObject().size() != primitives::kKeyEncryptionKeySize) {
        return refused("unwraps to " + std::to_string(key.getObject().size()) + " bytes, not a 32-byte key");
    }
    return key;
}

// Reads one key file in the format `tpm` selects: with a TPM key set the file must be a wrapped
// block, and a plain key is refused rather than used as a fallback. A missing file gives
// kNotFound, which the callers use to move on; other failures to read or accept it give
// kKeyEncryptionKeyUnavailable.
ErrorOrObjectResult<CryptoBuffer> ReadKeyFile(const std::filesystem::path& path, const TpmKeyLocation& tpm) {
    struct stat status {};
    // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 and
    // 0400 give 0. If stat itself fails, the read below reports the reason.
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
    if (auto standIn = StandInProblem(content.getObject(), path)) {
        return *standIn;
    }
    if (!tpm.key.empty()) {
        return UnwrapKey(content.getObject(), path, tpm);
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
    // The process id keeps concurrent processes from sharing a temporary file. A leftover under
    // the same name is removed first, since CreatePrivateFile refuses an existing file.
    const std::filesystem::path temporary = path.string() + ".new." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const auto created = files::CreatePrivateFile(temporary, key.getObject());
    if (created.isError()) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "trust store key: " + created.getError().message};
    }
    // Unlike rename, link never replaces an existing name: the first process to get here wins, and
    // its key stays in place. The errno is saved at once because the unlink below may change it.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temporary.c_str());
    // One sync covers both the new key name and the removal of the temporary one. Its result is
    // looked at only after that of the link.
    const auto synced = files::SyncDirectory(path.parent_path());
    if (linked != 0) {
        if (linkError == EEXIST) {
            // The key made here is dropped in favour of the one on disk, so all processes use the
            // same key. The empty location is right because a generated key is stored raw.
            return ReadKeyFile(path, {});  // another process made it first (and synced it)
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

// Returns the key from the first source that has one. Only the file in the state directory is ever
// created, and only when no TPM key is configured and `createIfMissing` is set.
ErrorOrObjectResult<CryptoBuffer> LoadKeyEncryptionKey(const CryptoSettings& settings, bool createIfMissing) {
    if (!settings.keyFile.empty()) {
        auto key = ReadKeyFile(settings.keyFile, settings.trustStoreTpmKey);
        // A file named explicitly is final: if it is missing, the error becomes
        // kKeyEncryptionKeyUnavailable and no other source is tried, so a mistyped path cannot
        // lead to a different key.
        if (key.isError() && key.getError().code == CryptoResultCode::kNotFound) {
            return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable, key.getError().message};
        }
        return key;
    }
    if (!settings.credentialsDirectory.empty()) {
        const auto credential = settings.credentialsDirectory / kTrustStoreKeyCredential;
        auto key = ReadKeyFile(credential, settings.trustStoreTpmKey);
        // Only a credential that does not exist falls through to the state directory. One that is
        // malformed, or readable by group or others, is returned as the error.
        if (!key.isError() || key.getError().code != CryptoResultCode::kNotFound) {
            return key;
        }
        HVLLogging::LogWarning(HVLLogEntry("CryptoLib: ")
                               << "credential " << kTrustStoreKeyCredential << " not provided; using the key file in "
                               << settings.stateDirectory.string());
    }
    const auto path = settings.stateDirectory / kGeneratedKeyFileName;
    auto key = ReadKeyFile(path, settings.trustStoreTpmKey);
    // Creation is considered only if the file does not exist; an unreadable or damaged key file is
    // reported and never replaced, as data sealed under it would be lost with it.
    if (!key.isError() || key.getError().code != CryptoResultCode::kNotFound) {
        return key;
    }
    // A wrapped key is provisioned with its TPM key (oska-provision), never made here.
    if (!settings.trustStoreTpmKey.key.empty()) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "no wrapped trust store key: " + path.string() + " does not exist and neither " +
                               "OSKA_TRUST_STORE_KEY_FILE nor the credential " + kTrustStoreKeyCredential +
                               " is given"};
    }
    if (!createIfMissing) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "no trust store key: " + path.string() + " does not exist and neither " +
                               "OSKA_TRUST_STORE_KEY_FILE nor the credential " + kTrustStoreKeyCredential +
                               " is given"};
    }
    // The temporary key file is created in this directory, so it has to exist first.
    const auto directory = files::EnsurePrivateDirectory(settings.stateDirectory);
    if (directory.isError()) {
        return CryptoError{CryptoResultCode::kKeyEncryptionKeyUnavailable,
                           "trust store key: " + directory.getError().message};
    }
    return GenerateKeyFile(path);
}

// Tries the configured sources without creating anything and names the variable behind the first
// failure. A missing key in the state directory passes for a plain key, which can be made later,
// but is an error for a wrapped one.
CryptoStatus CheckKeyEncryptionKey(const CryptoSettings& settings) {
    const auto named = [](const char* name, const std::filesystem::path& value, const CryptoError& error) {
        return CryptoStatus::Error(error.code, std::string(name) + "=" + value.string() + ": " + error.message);
    };
    // A wrapped key is unwrapped once, wherever it comes from: the line names the TPM key.
    if (!settings.trustStoreTpmKey.key.empty()) {
        const auto key = LoadKeyEncryptionKey(settings, false);
        return key.isError() ? named(kTrustStoreKeyTpmKeyVariable, settings.trustStoreTpmKey.key, key.getError())
                             : CryptoStatus();
    }
    if (!settings.keyFile.empty()) {
        const auto key = ReadKeyFile(settings.keyFile, {});
        return key.isError() ? named("OSKA_TRUST_STORE_KEY_FILE", settings.keyFile, key.getError()) : CryptoStatus();
    }
    if (!settings.credentialsDirectory.empty()) {
        // As in loading, a missing credential leads on to the state directory, and any other
        // problem with it is reported.
        const auto key = ReadKeyFile(settings.credentialsDirectory / kTrustStoreKeyCredential, {});
        if (!key.isError()) {
            return {};
        }
        if (key.getError().code != CryptoResultCode::kNotFound) {
            return named("CREDENTIALS_DIRECTORY", settings.credentialsDirectory, key.getError());
        }
    }
    // The state directory's key file is made on first use; only one that is there counts.
    const auto key = ReadKeyFile(settings.stateDirectory / kGeneratedKeyFileName, {});
    if (key.isError() && key.getError().code != CryptoResultCode::kNotFound) {
        return named("OSKA_STATE_DIR", settings.stateDirectory, key.getError());
    }
    return {};
}

// Returns the cached key while the file it came from is unchanged, and otherwise loads it again.
// The lock is held throughout, so threads sharing this cache wait for one load instead of reading
// or generating the key side by side.
ErrorOrObjectResult<CryptoBuffer> KeyEncryptionKeyCache::Load(bool createIfMissing) {
    std::lock_guard lock(mutex_);
    // The file LoadKeyEncryptionKey would read now, in its order.
    std::filesystem::path path = settings_.keyFile;
    std::optional<files::FileStamp> stamp;
    if (path.empty() && !settings_.credentialsDirectory.empty()) {
        path = settings_.credentialsDirectory / kTrustStoreKeyCredential;
        // Without a credential file the path is cleared, which selects the state directory below,
        // the same fallback that loading takes.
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
    // Path and stamp must both match, so a credential that appears after the state directory's key
    // was cached causes a reload. A hit needs no read of the file and no TPM unwrap. With no stamp
    // there is no hit.
    if (key_ && stamp && *stamp == stamp_ && path == path_) {
        const auto bytes = key_->Bytes();
        // The caller gets its own copy in a zeroing buffer; the cached key stays in locked memory.
        return CryptoBuffer(bytes.begin(), bytes.end());
    }
    // Dropped before the reload, so a failed load leaves no old key behind to be returned later.
    key_.reset();
    auto key = LoadKeyEncryptionKey(settings_, createIfMissing);
    // Kept only with the status taken before the read: a change during the read shows at the
    // next use. A key made just now has no earlier status and is read again once.
    if (!key.isError() && stamp) {
        auto locked = std::make_unique<LockedKey>(key.getObject());
        // If the locked copy is not valid, the key is still returned, just not cached, and the
        // next call reads the file again.
        if (locked->Valid()) {
            key_ = std::move(locked);
            path_ = path;
            stamp_ = *stamp;
        }
    }
    return key;
}

}  // namespace dornek::sec::crypto

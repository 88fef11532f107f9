/*
 * Serves keys, certificates and revocation lists from the files of one directory. Callers make an
 * id from a checked name and pass it to the loaders, which add a fixed suffix to find the file and
 * refuse to read for an id of another store. A private key held by the TPM is reported by its
 * location instead of its content. The version methods build a fingerprint from file stamps, so
 * that comparing two results shows whether a reload is needed.
 */
#include "ZephStore.h"

#include <algorithm>

#include "FileAccess.h"
#include "Names.h"

namespace dornek::sec::crypto {
namespace {

template <typename Id>
bool BelongsTo(const Id& id, const std::filesystem::path& directory) {
    // The pointer form of dynamic_cast gives null for an id of another implementation, so a
    // foreign id leads to an ordinary refusal and no exception. Directories are compared as
    // written: "/a/b" and "/a/./b" count as different.
    const auto* own = dynamic_cast<const ZephItemId*>(&id);
    return own != nullptr && own->Directory() == directory;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // Strictly longer, so a bare suffix does not count: "ca.crl" (6 > 4) matches ".crl", while
    // ".crl" itself fails the length test and "ca.crl.tmp" the compare.
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Operators replace a list by writing a file under another name and renaming it, so a
// half-written "*.tmp" or editor backup is never read.
bool IsRevocationListName(const std::string& name) {
    return !name.empty() && name.front() != '.' && (EndsWith(name, ".crl") || EndsWith(name, ".crl.pem"));
}

// Adds eight words per file in a fixed order, so versions can be compared word by word. Inode and
// change time help to catch a file swapped for one of equal size and modification time.
void AppendStamp(ContentVersion& version, const files::FileStamp& stamp) {
    const auto word = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
    version.insert(version.end(),
                   {stamp.device, stamp.inode, word(stamp.size), stamp.mode, word(stamp.modifiedSeconds),
                    word(stamp.modifiedNanoseconds), word(stamp.changedSeconds), word(stamp.changedNanoseconds)});
}

}  // namespace

// The file is not looked up: an id for an absent key is valid, and the load reports the absence.
// The name is checked here because it later becomes part of a path.
ErrorOrObjectResult<std::shared_ptr<IKeyID>> ZephStore::makeKeyId(const std::string& name) {
    if (!IsSafeName(name, kMaxItemNameLength)) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "key name must be 1 to 128 letters, digits, '-' or '_'"};
    }
    return std::shared_ptr<IKeyID>(std::make_shared<ZephItemId>(directory_, name));
}

ErrorOrObjectResult<std::shared_ptr<ICertID>> ZephStore::makeCertId(const std::string& name) {
    if (!IsSafeName(name, kMaxItemNameLength)) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           "certificate name must be 1 to 128 letters, digits, '-' or '_'"};
    }
    return std::shared_ptr<ICertID>(std::make_shared<ZephItemId>(directory_, name));
}

// The caller works out belongsHere, as key and certificate ids have different types. A read error
// keeps its code, so its cause can still be told apart, and gains a prefix naming the store.
ErrorOrObjectResult<CryptoBuffer> ZephStore::ReadItemFile(const std::string& name, const char* suffix,
                                                          bool belongsHere) const {
    if (!belongsHere) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "id '" + name + "' does not belong to the ZEPH store"};
    }
    auto content = files::ReadSecretFile(directory_ / (name + suffix));
    if (content.isError()) {
        return CryptoError{content.getError().code, "ZEPH store: " + content.getError().message};
    }
    return content;
}

ErrorOrObjectResult<std::vector<unsigned char>> ZephStore::loadCertificateForKeyPair(const IKeyID& keyId) {
    // A key named "gw" leads to "gw.chain.pem", whose bytes are returned unparsed.
    auto content = ReadItemFile(keyId.getName(), ".chain.pem", BelongsTo(keyId, directory_));
    if (content.isError()) {
        return content.getError();
    }
    return std::vector<unsigned char>(content.getObject().begin(), content.getObject().end());
}

ErrorOrObjectResult<std::vector<unsigned char>> ZephStore::loadCertificate(const ICertID& certId) {
    auto content = ReadItemFile(certId.getName(), ".cert.pem", BelongsTo(certId, directory_));
    if (content.isError()) {
        return content.getError();
    }
    return std::vector<unsigned char>(content.getObject().begin(), content.getObject().end());
}

ErrorOrObjectResult<CryptoBuffer> ZephStore::loadPrivateKey(const IKeyID& keyId) {
    // Asked first, so a TPM-held key gives kNotSupported instead of a search for its ".key.pem"
    // file.
    if (HeldByTpm(keyId)) {
        return CryptoError{CryptoResultCode::kNotSupported,
                           "the private key of " + keyId.getName() + " is held by the TPM and never leaves it"};
    }
    return ReadItemFile(keyId.getName(), ".key.pem", BelongsTo(keyId, directory_));
}

std::optional<TpmKeyLocation> ZephStore::tpmKeyLocation(const IKeyID& keyId) {
    // An empty result also covers an id of another store; for an id of this one it means that
    // loadPrivateKey goes to a file.
    if (!BelongsTo(keyId, directory_) || !HeldByTpm(keyId)) {
        return std::nullopt;
    }
    return ecuTpmKey_;
}

std::vector<std::string> ZephStore::RevocationListNames(std::error_code& error) const {
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (IsRevocationListName(name) && entry->is_regular_file(error)) {
            names.push_back(name);
        }
    }
    // The empty list stands for a failure here, so callers must look at the error before taking it
    // as "no lists".
    if (error) {
        return {};
    }
    // Directory iteration has no defined order. revocationListsVersion appends stamps in this
    // order, so without the sort an unchanged directory could give a different version.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<ContentVersion> ZephStore::VersionOf(std::initializer_list<std::string> names) const {
    ContentVersion version;
    for (const auto& name : names) {
        // Joining with an absolute name yields that name itself, so a TPM key file passed by
        // keyPairVersion is stamped at its own place. One file without a stamp voids the whole
        // version.
        const auto stamp = files::StampOf(directory_ / name);
        if (!stamp) {
            return std::nullopt;
        }
        AppendStamp(version, *stamp);
    }
    return version;
}

std::optional<ContentVersion> ZephStore::keyPairVersion(const IKeyID& keyId) {
    if (!BelongsTo(keyId, directory_)) {
        return std::nullopt;
    }
    // The chain counts in either case: with a key file beside it the version has 16 words, with a
    // persistent handle 8.
    if (HeldByTpm(keyId)) {
        // A TSS2 key file may be replaced like a PEM file; a persistent handle is the TPM's.
        return ecuTpmKey_.key.front() == '/' ? VersionOf({keyId.getName() + ".chain.pem", ecuTpmKey_.key})
                                             : VersionOf({keyId.getName() + ".chain.pem"});
    }
    return VersionOf({keyId.getName() + ".key.pem", keyId.getName() + ".chain.pem"});
}

std::optional<ContentVersion> ZephStore::certificateVersion(const ICertID& certId) {
    if (!BelongsTo(certId, directory_)) {
        return std::nullopt;
    }
    return VersionOf({certId.getName() + ".cert.pem"});
}

// The directory's own stamp changes whenever a list is added, removed or renamed into place;
// each list's stamp covers one rewritten in place.
std::optional<ContentVersion> ZephStore::revocationListsVersion() {
    // Taken before the listing: a list added in between appears with the old directory stamp, so
    // the next call gives a different version and the change is not missed. With two lists the
    // result has 24 words.
    const auto directory = files::StampOf(directory_);
    std::error_code error;
    const auto names = RevocationListNames(error);
    if (!directory || error) {
        return std::nullopt;
    }
    ContentVersion version;
    AppendStamp(version, *directory);
    for (const auto& name : names) {
        const auto stamp = files::StampOf(directory_ / name);
        if (!stamp) {
            return std::nullopt;  // removed meanwhile: the next look tells
        }
        AppendStamp(version, *stamp);
    }
    return version;
}

ErrorOrObjectResult<std::vector<std::string>> ZephStore::revocationListNames() {
    std::error_code error;
    auto names = RevocationListNames(error);
    if (error) {
        return CryptoError{CryptoResultCode::kStorageFailure,
                           "ZEPH store: cannot list " + directory_.string() + ": " + error.message()};
    }
    return names;
}

std::optional<ContentVersion> ZephStore::revocationListVersion(const std::string& name) {
    // The name test looks at the first character and the ending, so "a/../../b.crl" would pass it;
    // refusing "/" keeps the file directly in the store's directory.
    if (!IsRevocationListName(name) || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return VersionOf({name});
}

ErrorOrObjectResult<std::vector<unsigned char>> ZephStore::loadRevocationList(const std::string& name) {
    if (!IsRevocationListName(name) || name.find('/') != std::string::npos) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "'" + name + "' is no revocation list file name"};
    }
    // A list may vanish after revocationListNames returned it; that surfaces here as a read error,
    // with its code kept.
    auto content = files::ReadPublicFile(directory_ / name, kMaxRevocationListBytes, "a revocation list");
    if (content.isError()) {
        return CryptoError{content.getError().code, "ZEPH store: " + content.getError().message};
    }
    return content;
}

}  // namespace dornek::sec::crypto

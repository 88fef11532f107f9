#include "ZephStore.h"

#include "FileAccess.h"
#include "Names.h"

namespace dornek::sec::crypto {
namespace {

template <typename Id>
bool BelongsTo(const Id& id, const std::filesystem::path& directory)
{
    const auto* own = dynamic_cast<const ZephItemId*>(&id);
    return own != nullptr && own->Directory() == directory;
}

}  // namespace

ErrorOrObjectResult<std::shared_ptr<IKeyID>> ZephStore::makeKeyId(const std::string& name)
{
    if (!IsSafeName(name, kMaxItemNameLength)) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "key name must be 1 to 128 letters, digits, '-' or '_'"};
    }
    return std::shared_ptr<IKeyID>(std::make_shared<ZephItemId>(directory_, name));
}

ErrorOrObjectResult<std::shared_ptr<ICertID>> ZephStore::makeCertId(const std::string& name)
{
    if (!IsSafeName(name, kMaxItemNameLength)) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           "certificate name must be 1 to 128 letters, digits, '-' or '_'"};
    }
    return std::shared_ptr<ICertID>(std::make_shared<ZephItemId>(directory_, name));
}

ErrorOrObjectResult<CryptoBuffer> ZephStore::ReadItemFile(const std::string& name, const char* suffix,
                                                         bool belongsHere) const
{
    if (!belongsHere) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "id '" + name + "' does not belong to the ZEPH store"};
    }
    auto content = files::ReadSecretFile(directory_ / (name + suffix));
    if (content.isError()) {
        return CryptoError{content.getError().code, "ZEPH store: " + content.getError().message};
    }
    return content;
}

ErrorOrObjectResult<std::vector<unsigned char>> ZephStore::loadCertificateForKeyPair(const IKeyID& keyId)
{
    auto content = ReadItemFile(keyId.getName(), ".chain.pem", BelongsTo(keyId, directory_));
    if (content.isError()) {
        return content.getError();
    }
    return std::vector<unsigned char>(content.getObject().begin(), content.getObject().end());
}

ErrorOrObjectResult<std::vector<unsigned char>> ZephStore::loadCertificate(const ICertID& certId)
{
    auto content = ReadItemFile(certId.getName(), ".cert.pem", BelongsTo(certId, directory_));
    if (content.isError()) {
        return content.getError();
    }
    return std::vector<unsigned char>(content.getObject().begin(), content.getObject().end());
}

ErrorOrObjectResult<CryptoBuffer> ZephStore::loadPrivateKey(const IKeyID& keyId)
{
    return ReadItemFile(keyId.getName(), ".key.pem", BelongsTo(keyId, directory_));
}

}  // namespace dornek::sec::crypto

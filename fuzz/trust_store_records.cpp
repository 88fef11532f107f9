// What the service reads back from its trust store and its key file: the 3-byte record of a
// master session, the names of stored items (as the inspection tool lists them) and the
// key-encryption key file. Input: line 1 an item name, the rest the record bytes; the whole
// input is also tried as the key file.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "FuzzTarget.h"
#include "KeyEncryptionKey.h"
#include "session_crypto/TrustStoreRecords.h"

namespace {

using namespace dornek::sec::crypto;

// A store whose only content is one record, as damaged or foreign data would leave it.
class OneRecordStore : public ITrustStore {
public:
    explicit OneRecordStore(std::span<const std::uint8_t> record) : record_(record.begin(), record.end()) {}
    const std::string& getId() const override { return id_; }
    ErrorOrObjectResult<std::shared_ptr<IKeyID>> makeKeyId(const std::string&) override { return Unsupported(); }
    ErrorOrObjectResult<std::shared_ptr<ICertID>> makeCertId(const std::string&) override { return Unsupported(); }
    CryptoResultCode isKeyPresent(const IKeyID&) override { return CryptoResultCode::kNotFound; }
    CryptoResultCode storeSymmetricKey(const IKeyID&, std::span<const unsigned char>) override { return kRefused; }
    CryptoResultCode deriveSessionKey(const IKeyID&, const IKeyID&, std::uint8_t, std::span<const unsigned char>,
                                      std::span<const unsigned char>) override {
        return kRefused;
    }
    CryptoResultCode removeSymmetricKey(const IKeyID&) override { return kRefused; }
    CryptoResultCode removeKeyPair(const IKeyID&) override { return kRefused; }
    CryptoResultCode storeRecord(std::uint32_t, std::span<const unsigned char>) override { return kRefused; }
    ErrorOrObjectResult<CryptoBuffer> loadRecord(std::uint32_t) override { return record_; }
    CryptoResultCode removeRecord(std::uint32_t) override { return kRefused; }

private:
    static constexpr CryptoResultCode kRefused = CryptoResultCode::kNotSupported;
    static CryptoError Unsupported() { return CryptoError{kRefused, "read-only"}; }
    const std::string id_ = "FUZZ";
    CryptoBuffer record_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = text.find('\n');
    const std::string name(text.substr(0, newline));
    const std::size_t recordStart = newline == std::string_view::npos ? size : newline + 1;

    // A recognised name is exactly what the maker builds from the parsed numbers.
    if (const auto id = oska::common::ParseSharedSecretName(name)) {
        if (oska::common::MakeSharedSecretName(*id) != name) {
            std::abort();
        }
    }
    if (const auto key = oska::common::ParseSessionKeyName(name)) {
        if (oska::common::MakeSessionKeyName(key->masterSessionId, key->sessionId, key->suffix) != name) {
            std::abort();
        }
    }

    OneRecordStore store(std::span<const std::uint8_t>(data + recordStart, size - recordStart));
    const auto auth = static_cast<unsigned>(oska::common::ReadAuthenticationAlgo(store, 1));
    const auto authConf = static_cast<unsigned>(oska::common::ReadConfidentialityAlgo(store, 1));
    (void)oska::common::ReadSecretConfirmationBlob(store, 1);
    if (auth > 2 || authConf > 3) {
        std::abort();
    }

    const oska::fuzz::InputFile keyFile(data, size);
    CryptoSettings settings;
    settings.keyFile = keyFile.Path();
    const auto key = LoadKeyEncryptionKey(settings, false);
    if (!key.isError() && key.getObject().size() != 32) {
        std::abort();
    }
    return 0;
}

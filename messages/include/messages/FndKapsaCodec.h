#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dornek/sec/crypto/CryptoApi.h"
#include "dornek/sec/kapsa/SignedContainer.h"
#include "messages/KapsaCodecIf.h"

namespace kapsa_codec {

// The codec over the platform's signed-container library: signs with the ZEPH key
// "ECU_BASE_CERT" and verifies against the ZEPH certificate "PRODUCT_PKI_ROOT_CERT", with the
// revocation lists of the ZEPH store under the settings' revocation policy. What it parsed of the
// ZEPH store is kept until the files change.
class FndKapsaCodec : public KapsaCodecIf {
public:
    // Over the trust store with this id in the stores that `settings` name. Throws
    // std::runtime_error when the id is empty or the crypto library or its trust store
    // manager cannot be reached.
    FndKapsaCodec(std::string trustStoreId, const dornek::sec::crypto::CryptoSettings& settings);

    DecodeResult Decode(const std::string& container, bool useOcsp) const override;
    DecodeResult Decode(const std::string& container, bool useOcsp, DecodeUseCase useCase) const override;
    DecodeResult DecodeAt(const std::string& container, bool useOcsp, DecodeUseCase useCase,
                          std::int64_t verificationTime) const override;
    std::vector<unsigned char> Encode(const std::vector<unsigned char>& payload, Header header) const override;

    // The codec status of a library result code: 1 is reserved for missing stores and
    // certificates found before the library is asked.
    static std::uint32_t StatusOfLibraryCode(std::uint32_t libraryCode);

private:
    DecodeResult DecodeWith(const std::string& container, bool useOcsp, DecodeUseCase useCase,
                            std::optional<std::int64_t> verificationTime) const;
    std::shared_ptr<dornek::sec::crypto::IZEPHStore> GetZephStore() const;
    std::shared_ptr<dornek::sec::crypto::ITrustStore> GetKapsaTrustStore() const;
    std::shared_ptr<dornek::sec::crypto::IKeyID> GetKeyHandle(dornek::sec::crypto::IZEPHStore& store,
                                                              const std::string& name) const;
    std::shared_ptr<dornek::sec::crypto::ICertID> GetCertHandle(dornek::sec::crypto::IZEPHStore& store,
                                                                const std::string& name) const;

    std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider> provider_;
    std::shared_ptr<dornek::sec::crypto::ITrustStoreManager> trustStoreManager_;
    std::shared_ptr<dornek::sec::kapsa::ZephMaterialCache> zephMaterial_ =
        std::make_shared<dornek::sec::kapsa::ZephMaterialCache>();
    std::string trustStoreId_;
    bool strictRevocation_{false};
};

}  // namespace kapsa_codec

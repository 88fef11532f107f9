#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dornek/sec/ccx/EVornPathUseCase.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "dornek/sec/kapsa/AuxiliaryData.h"
#include "dornek/sec/kapsa/KapsaResult.h"

// Signed containers: CMS SignedData (RFC 5652, DER) with the payload attached as id-data,
// one signer, the signer certificate and its intermediates (never the root) in the
// certificates field, and the auxiliary data as signed attributes.
namespace dornek::sec::kapsa {

// Signature algorithm type 1: ECDSA on P-256 with SHA-256.
inline constexpr std::uint8_t kSignatureEcdsaP256Sha256 = 1;

// What a decoder does with a certificate of the chain whose issuer has no revocation list at
// all: eStrict refuses the container, eSoft accepts it and tells the warning sink once per
// container. Under both, a listed certificate is refused (by an outdated list too), and so is
// every container while a list is present but unusable: a store file that cannot be read or
// parsed, or is larger than crypto::kMaxRevocationListBytes (whatever the container), and a list
// naming a certificate's issuer that is not signed by that issuer or not valid at the
// verification time (the containers with such a certificate).
enum class RevocationPolicy { eStrict, eSoft };
using RevocationWarningSink = std::function<void(const std::string&)>;

class ICertificateChainEncoder {
public:
    virtual ~ICertificateChainEncoder() = default;
    // The DER container of `payload`, signed at `auxiliaryData.timestamp` (its signingTime).
    virtual KapsaResult<std::vector<unsigned char>> encode(const std::vector<unsigned char>& payload,
                                                           AuxiliaryData auxiliaryData) const = 0;
};

class ICertificateChainDecoder {
public:
    virtual ~ICertificateChainDecoder() = default;
    // The payload of a container that is well formed, signed by a certificate that chains
    // to the root at the system clock's time and fits the path use case, and not revoked by the
    // revocation lists at hand (when revocation checking was asked for). `auxiliaryData` is
    // filled only on success.
    virtual KapsaResult<std::vector<unsigned char>> decode(const std::string& container,
                                                           AuxiliaryData& auxiliaryData) const = 0;
    virtual KapsaResult<std::vector<unsigned char>> decode(const std::vector<unsigned char>& container,
                                                           AuxiliaryData& auxiliaryData) const = 0;
    // The same, with certificates and revocation lists judged at `verificationTime` (seconds
    // since the Unix epoch, from a trusted clock) instead of the system clock.
    virtual KapsaResult<std::vector<unsigned char>> decodeAt(const std::vector<unsigned char>& container,
                                                             std::int64_t verificationTime,
                                                             AuxiliaryData& auxiliaryData) const = 0;
};

// What factories keep of the ZEPH store between containers: the signing key with its
// certificate chain, root certificates and the revocation lists, parsed (lists also sorted, and
// verified once per issuer certificate they meet, unusable files with their reason). Each is
// parsed again when the store reports another version of its files (looked at for every
// encoder and decoder made; each list file has its own version), so a replaced key, chain, root
// or list counts from the next container on. One cache may serve many factories, from several
// threads.
class ZephMaterialCache {
public:
    ZephMaterialCache();
    ~ZephMaterialCache();
    ZephMaterialCache(const ZephMaterialCache&) = delete;
    ZephMaterialCache& operator=(const ZephMaterialCache&) = delete;
    struct Entries;  // the library's own

private:
    friend class SignedContainerFactory;
    std::unique_ptr<Entries> entries_;
};

// Makes encoders and decoders over the ECU's ZEPH store (keys, certificates) and a trust
// store. Objects are independent of each other; each may be used from one thread at a time.
// Without a cache every encoder and decoder reads and parses the files it needs.
class SignedContainerFactory {
public:
    SignedContainerFactory(std::shared_ptr<crypto::ICryptoServiceProvider> provider,
                           std::shared_ptr<crypto::IZEPHStore> zephStore,
                           std::shared_ptr<crypto::ITrustStore> trustStore,
                           std::shared_ptr<ZephMaterialCache> cache = nullptr);

    // Signs with the ZEPH key pair `keyId` and the certificate chain stored with it.
    // `detached` must be false: the payload always travels inside the container.
    KapsaResult<std::shared_ptr<ICertificateChainEncoder>> CreateCertificateChainEncoder(
        std::uint8_t signatureAlgorithmType, const std::shared_ptr<crypto::IKeyID>& keyId, bool detached) const;

    // Verifies against the ZEPH certificate `rootCertId` as the only trust anchor. A non-empty
    // `revocationCertId` turns revocation checking on, for every certificate of the chain:
    // the revocation lists of the ZEPH store (as they are when the decoder is made) and those the
    // container carries, under the policy set below; `detached` must be false.
    KapsaResult<std::shared_ptr<ICertificateChainDecoder>> CreateCertificateChainDecoder(
        const std::shared_ptr<crypto::ICryptoServiceProvider>& provider,
        const std::shared_ptr<crypto::ICertID>& rootCertId, const std::shared_ptr<crypto::ICertID>& revocationCertId,
        bool detached) const;
    KapsaResult<std::shared_ptr<ICertificateChainDecoder>> CreateCertificateChainDecoder(
        const std::shared_ptr<crypto::ICryptoServiceProvider>& provider, ccx::EVornPathUseCase pathUseCase,
        const std::shared_ptr<crypto::ICertID>& rootCertId, const std::shared_ptr<crypto::ICertID>& revocationCertId,
        bool detached) const;

    // For the decoders made from now on; eSoft with no sink unless set.
    void setRevocationPolicy(RevocationPolicy policy, RevocationWarningSink warn);

private:
    ZephMaterialCache::Entries* Cache() const;

    RevocationPolicy revocationPolicy_{RevocationPolicy::eSoft};
    RevocationWarningSink warn_;
    std::shared_ptr<crypto::ICryptoServiceProvider> provider_;
    std::shared_ptr<crypto::IZEPHStore> zephStore_;
    std::shared_ptr<crypto::ITrustStore> trustStore_;
    std::shared_ptr<ZephMaterialCache> cache_;
};

}  // namespace dornek::sec::kapsa

/*
 * Builds the encoders and decoders of signed containers from keys, certificates and revocation
 * lists held in the ZEPH store. The factory checks its arguments, obtains the parsed material
 * through KeptOrParsed, which reuses the cached item while the store reports the same version, and
 * wraps it in an encoder or decoder. These hold the material by shared pointer and pass it to
 * SignContainer or VerifyContainer, which do the CMS work. An object therefore works with the
 * material as it was at its creation, and a change in the store shows in the next one created.
 */
#include "dornek/sec/kapsa/SignedContainer.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "CmsContainer.h"
#include "RevocationLists.h"
#include "dornek/sec/crypto/TpmKeyLoader.h"

namespace dornek::sec::kapsa {
namespace {

using Bytes = std::vector<unsigned char>;
using detail::BioPtr;
using detail::EvpPkeyPtr;
using detail::X509Ptr;
using detail::X509StackPtr;

std::string CryptoErrorText(const crypto::CryptoError& error) {
    return "'" + error.message + "' (" + std::to_string(crypto::CodeNumber(error.code)) + ")";
}

// The BIO reads the caller's bytes in place without copying them, so they must outlive it.
BioPtr ReadOnlyBio(const unsigned char* data, std::size_t size) {
    return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size)));
}

// Every certificate of a PEM bundle, in order; a single DER certificate is accepted too.
X509StackPtr ParseCertificates(const Bytes& bundle) {
    // On success the result holds at least one certificate; null stands for lack of memory as well
    // as for content that is neither PEM nor DER.
    X509StackPtr certificates(sk_X509_new_null());
    const BioPtr bio = ReadOnlyBio(bundle.data(), bundle.size());
    if (!certificates || !bio) {
        return nullptr;
    }
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // The stack takes ownership only when the push succeeds, so a certificate that was not
        // added must be freed here.
        if (sk_X509_push(certificates.get(), cert) <= 0) {
            X509_free(cert);
            return nullptr;
        }
    }
    ERR_clear_error();  // the end of the PEM data reads as an error
    // DER is tried only when the PEM reader found nothing. X509_free accepts null, so the one
    // failure branch below serves both a failed parse and a failed push.
    if (sk_X509_num(certificates.get()) == 0) {
        const unsigned char* cursor = bundle.data();
        X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(bundle.size()));
        ERR_clear_error();
        if (cert == nullptr || sk_X509_push(certificates.get(), cert) <= 0) {
            X509_free(cert);
            return nullptr;
        }
    }
    return certificates;
}

// The key type is asked first because a group name has a meaning for EC keys and not, say, for RSA
// ones. "prime256v1" is OpenSSL's name for P-256, and the length it returns leaves out the
// terminating zero.
bool IsP256Key(EVP_PKEY* key) {
    char group[64] = {};
    size_t length = 0;
    return EVP_PKEY_is_a(key, "EC") == 1 && EVP_PKEY_get_group_name(key, group, sizeof(group), &length) == 1 &&
           std::string(group, length) == "prime256v1";
}

using SharedSigningMaterial = std::shared_ptr<const detail::SigningMaterial>;
using SharedCertificate = std::shared_ptr<X509>;
using SharedStoreLists = std::shared_ptr<const detail::StoreRevocationLists>;
using SharedListFile = std::shared_ptr<const detail::RevocationListFile>;

// The material is const and shared with the cache and with other encoders of the same key, so
// replacing the cached item does not disturb an encoder in use.
class CertificateChainEncoder : public ICertificateChainEncoder {
public:
    explicit CertificateChainEncoder(SharedSigningMaterial material) : material_(std::move(material)) {}

    KapsaResult<Bytes> encode(const Bytes& payload, AuxiliaryData auxiliaryData) const override {
        return detail::SignContainer(*material_, payload, auxiliaryData);
    }

private:
    SharedSigningMaterial material_;
};

// The policy holds plain pointers to the root, the lists and the sink, and the members beside it
// keep those alive. A copied decoder would have a policy that still points at the source's warn_,
// so share decoders by pointer rather than copying them.
class CertificateChainDecoder : public ICertificateChainDecoder {
public:
    CertificateChainDecoder(SharedCertificate root, bool checkRevocation, SharedStoreLists storeLists,
                            const char* requiredUsage, RevocationPolicy revocationPolicy, RevocationWarningSink warn)
        : root_(std::move(root)), storeLists_(std::move(storeLists)), warn_(std::move(warn)) {
        // The pointers are taken from the members and not from the parameters, which have been
        // moved from by now.
        policy_.root = root_.get();
        policy_.checkRevocation = checkRevocation;
        policy_.storeLists = storeLists_.get();
        policy_.revocationPolicy = revocationPolicy;
        policy_.warn = &warn_;
        // Just the pointer is stored, so the text must outlive the decoder; the factory passes
        // null or a constant.
        policy_.requiredExtendedKeyUsage = requiredUsage;
    }

    KapsaResult<Bytes> decode(const std::string& container, AuxiliaryData& auxiliaryData) const override {
        return detail::VerifyContainer(reinterpret_cast<const unsigned char*>(container.data()), container.size(),
                                       policy_, auxiliaryData);
    }

    KapsaResult<Bytes> decode(const Bytes& container, AuxiliaryData& auxiliaryData) const override {
        return detail::VerifyContainer(container.data(), container.size(), policy_, auxiliaryData);
    }

    KapsaResult<Bytes> decodeAt(const Bytes& container, std::int64_t verificationTime,
                                AuxiliaryData& auxiliaryData) const override {
        // The time goes into a copy, so the decoder itself stays unchanged and a decode running
        // beside this call still judges at the system clock. The copy borrows the same root, lists
        // and sink.
        detail::VerificationPolicy policy = policy_;
        policy.verificationTime = verificationTime;
        return detail::VerifyContainer(container.data(), container.size(), policy, auxiliaryData);
    }

private:
    SharedCertificate root_;
    SharedStoreLists storeLists_;
    RevocationWarningSink warn_;
    detail::VerificationPolicy policy_;
};

KapsaResult<SharedSigningMaterial> CompleteSigningMaterial(crypto::IZEPHStore& store, const crypto::IKeyID& keyId,
                                                           std::shared_ptr<detail::SigningMaterial> material);

// The key pair's key (from its PEM file, or from the TPM that holds it) and chain.
KapsaResult<SharedSigningMaterial> ParseSigningMaterial(crypto::IZEPHStore& store, const crypto::IKeyID& keyId) {
    using R = SharedSigningMaterial;
    auto material = std::make_shared<detail::SigningMaterial>();
    // A location in the TPM takes precedence over a key file. If loading from the TPM fails, that
    // is the result; the key file is not tried instead.
    if (auto location = store.tpmKeyLocation(keyId)) {
        auto key = crypto::LoadTpmSigningKey(*location);
        if (key.isError()) {
            return KapsaResult<R>::Error(
                KAPSAResultCode::eKeyNotAvailable,
                "loading key " + keyId.getName() + " from the TPM failed: " + CryptoErrorText(key.getError()));
        }
        material->key = key.takeObject();
        return CompleteSigningMaterial(store, keyId, std::move(material));
    }
    auto keyPem = store.loadPrivateKey(keyId);
    if (keyPem.isError()) {
        return KapsaResult<R>::Error(KAPSAResultCode::eKeyNotAvailable, "loading key " + keyId.getName() + " failed: " +
                                                                            CryptoErrorText(keyPem.getError()));
    }
    const BioPtr keyBio = ReadOnlyBio(keyPem.getObject().data(), keyPem.getObject().size());
    // A failed BIO and an unreadable key both leave the key null and are reported together below.
    // The error queue is emptied because the message does not use it and later OpenSSL calls on
    // this thread should not find it filled.
    material->key.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!material->key) {
        return KapsaResult<R>::Error(KAPSAResultCode::eKeyNotAvailable, "key " + keyId.getName() + " is not readable");
    }
    return CompleteSigningMaterial(store, keyId, std::move(material));
}

// The key checked to be a P-256 key, with the key pair's chain, its own certificate first.
KapsaResult<SharedSigningMaterial> CompleteSigningMaterial(crypto::IZEPHStore& store, const crypto::IKeyID& keyId,
                                                           std::shared_ptr<detail::SigningMaterial> material) {
    using R = SharedSigningMaterial;
    // Both ways of loading a key end here, so a TPM key meets the same demand as one from a file.
    // It matches the one signature algorithm the factory accepts.
    if (!IsP256Key(material->key.get())) {
        return KapsaResult<R>::Error(KAPSAResultCode::eUnsupportedAlgorithm,
                                     "key " + keyId.getName() + " is not a P-256 key");
    }

    auto chainPem = store.loadCertificateForKeyPair(keyId);
    if (chainPem.isError()) {
        return KapsaResult<R>::Error(
            KAPSAResultCode::eCertificateNotAvailable,
            "loading the certificates of " + keyId.getName() + " failed: " + CryptoErrorText(chainPem.getError()));
    }
    X509StackPtr chain = ParseCertificates(chainPem.getObject());
    if (!chain || sk_X509_num(chain.get()) == 0) {
        return KapsaResult<R>::Error(KAPSAResultCode::eCertificateNotAvailable,
                                     "the certificates of " + keyId.getName() + " are not readable");
    }
    // The shift takes the first certificate out of the stack and hands over its ownership, so the
    // order in the file matters. A file with S, A and B gives signer S and intermediates A and B;
    // a file with S alone gives an empty stack, not a null one.
    material->signer.reset(sk_X509_shift(chain.get()));
    material->intermediates = std::move(chain);
    // From here on the material is shared as const and must not change, since several encoders may
    // use it at once.
    return R(std::move(material));
}

KapsaResult<SharedCertificate> ParseRoot(crypto::IZEPHStore& store, const crypto::ICertID& certId) {
    using R = SharedCertificate;
    auto rootPem = store.loadCertificate(certId);
    if (rootPem.isError()) {
        return KapsaResult<R>::Error(
            KAPSAResultCode::eCertificateNotAvailable,
            "loading certificate " + certId.getName() + " failed: " + CryptoErrorText(rootPem.getError()));
    }
    X509StackPtr roots = ParseCertificates(rootPem.getObject());
    // The policy has room for one trust anchor, so a bundle of two is refused rather than one of
    // them being picked silently.
    if (!roots || sk_X509_num(roots.get()) != 1) {
        return KapsaResult<R>::Error(KAPSAResultCode::eCertificateNotAvailable,
                                     "certificate " + certId.getName() + " is not one readable certificate");
    }
    // The certificate leaves the stack before the stack is destroyed; from then on the shared
    // pointer frees it with X509_free.
    return R(sk_X509_shift(roots.get()), X509_free);
}

// One kept item: what was parsed from the files at `version`.
template <typename T>
struct Kept {
    // Compared for equality only, so a file put back to an earlier state counts as a change like
    // any other.
    crypto::ContentVersion version;
    T value;
};

}  // namespace

// One mutex guards all four members. Lists are tracked on two levels: the version of the whole set
// tells whether anything changed, and the version of each file tells which ones need parsing
// again. The slots are optional because a look-up by name creates an empty one before anything has
// been parsed.
struct ZephMaterialCache::Entries {
    std::mutex mutex;
    std::map<std::string, std::optional<Kept<SharedSigningMaterial>>> keyPairs;
    std::map<std::string, std::optional<Kept<SharedCertificate>>> roots;
    std::optional<Kept<SharedStoreLists>> revocationLists;            // the set, at the version of all files
    std::map<std::string, Kept<SharedListFile>> revocationListFiles;  // each file, at its own version
};

ZephMaterialCache::ZephMaterialCache() : entries_(std::make_unique<Entries>()) {}
// Stands here because destroying the entries needs their full definition, given just above.
ZephMaterialCache::~ZephMaterialCache() = default;

namespace {

// Without a cache, `parse`. With one, the item `find` names while the store reports the
// version it was parsed at, else `parse`, whose success is kept. The version is taken before
// parsing, so a change meanwhile shows at the next use.
template <typename T, typename Find, typename Version, typename Parse>
KapsaResult<T> KeptOrParsed(ZephMaterialCache::Entries* cache, Find&& find, Version&& versionNow, Parse&& parse) {
    if (cache == nullptr) {
        return parse();
    }
    const std::optional<crypto::ContentVersion> version = versionNow();
    // Held while parsing too, so two threads asking for the same new item parse it once, though
    // callers after other items wait as well. The mutex is not recursive: `parse` must not call
    // KeptOrParsed with the same cache.
    std::lock_guard lock(cache->mutex);
    std::optional<Kept<T>>& slot = find(*cache);
    if (version && slot && slot->version == *version) {
        // What is returned is a copy of a shared pointer, so the item outlives its slot for
        // whoever still uses it.
        return slot->value;
    }
    // Emptied before parsing, so that once the store has changed, a failed parse yields its error
    // and not the old item. The next call then tries again.
    slot.reset();
    KapsaResult<T> parsed = parse();
    // Without a version there is nothing to compare later, so the item is returned but not kept,
    // and the next call parses anew.
    if (!parsed.isError() && version) {
        slot = Kept<T>{*version, parsed.getObject()};
    }
    return parsed;
}

// The store's lists, each file read and parsed again only when its own version moved since
// `kept` (when given) had it; `kept` is left with the files of this set. A file that cannot be
// read is part of the set as unusable; one removed meanwhile is not. An error only when the
// store cannot list its files.
KapsaResult<SharedStoreLists> ReadStoreRevocationLists(crypto::IZEPHStore& store,
                                                       std::map<std::string, Kept<SharedListFile>>* kept) {
    using R = SharedStoreLists;
    auto names = store.revocationListNames();
    if (names.isError()) {
        return KapsaResult<R>::Error(KAPSAResultCode::eStoreNotAvailable,
                                     "reading the revocation lists failed: " + CryptoErrorText(names.getError()));
    }
    auto lists = std::make_shared<detail::StoreRevocationLists>();
    // Built afresh instead of updating `kept`, so files no longer in the store drop out by
    // themselves.
    std::map<std::string, Kept<SharedListFile>> now;
    for (const auto& name : names.getObject()) {
        // Read before the content: if the file changes in between, the newer content is filed
        // under the older version and is read once more at the next change of the set, instead of
        // old content passing for new.
        const std::optional<crypto::ContentVersion> version = store.revocationListVersion(name);
        if (kept != nullptr && version) {
            const auto known = kept->find(name);
            // With five files of which one changed, four are taken over and one is parsed. The
            // lists taken over are the same objects, so the issuer verdicts they have gathered
            // survive and their signatures are not verified again.
            if (known != kept->end() && known->second.version == *version) {
                lists->files.push_back(known->second.value);
                now.emplace(name, known->second);
                continue;
            }
        }
        auto content = store.loadRevocationList(name);
        if (content.isError() && content.getError().code == crypto::CryptoResultCode::kNotFound) {
            continue;  // renamed away meanwhile: the operator is replacing it
        }
        // A file that could not be read keeps an empty `lists` and a filled `unusable`, the same
        // form the parser gives a damaged one, so CheckRevocation treats both alike.
        detail::RevocationListFile file;
        if (content.isError()) {
            file.name = name;
            file.unusable = CryptoErrorText(content.getError());
        } else {
            file = detail::ParseRevocationListFile(name, content.getObject());
        }
        auto shared = std::make_shared<const detail::RevocationListFile>(std::move(file));
        lists->files.push_back(shared);
        // Unusable files are kept as well, so a large damaged file is not parsed again until its
        // version moves.
        if (version) {
            now.emplace(name, Kept<SharedListFile>{*version, shared});
        }
    }
    // Done last, so the early return for a store that cannot list its files leaves the kept files
    // as they were.
    if (kept != nullptr) {
        *kept = std::move(now);
    }
    return R(std::move(lists));
}

}  // namespace

SignedContainerFactory::SignedContainerFactory(std::shared_ptr<crypto::ICryptoServiceProvider> provider,
                                               std::shared_ptr<crypto::IZEPHStore> zephStore,
                                               std::shared_ptr<crypto::ITrustStore> trustStore,
                                               std::shared_ptr<ZephMaterialCache> cache)
    : provider_(std::move(provider)),
      zephStore_(std::move(zephStore)),
      trustStore_(std::move(trustStore)),
      cache_(std::move(cache)) {}

KapsaResult<std::shared_ptr<ICertificateChainEncoder>> SignedContainerFactory::CreateCertificateChainEncoder(
    std::uint8_t signatureAlgorithmType, const std::shared_ptr<crypto::IKeyID>& keyId, bool detached) const {
    using R = std::shared_ptr<ICertificateChainEncoder>;
    if (signatureAlgorithmType != kSignatureEcdsaP256Sha256) {
        return KapsaResult<R>::Error(
            KAPSAResultCode::eUnsupportedAlgorithm,
            "signature algorithm type " + std::to_string(signatureAlgorithmType) + " is not supported");
    }
    if (detached) {
        return KapsaResult<R>::Error(KAPSAResultCode::eInvalidArgument, "detached containers are not supported");
    }
    // The lambdas below dereference both pointers, so this check has to come before them.
    if (!zephStore_ || !keyId) {
        return KapsaResult<R>::Error(KAPSAResultCode::eStoreNotAvailable, "no ZEPH store or key id");
    }
    // All three lambdas run before KeptOrParsed returns, so capturing by reference is enough. The
    // key's name selects the slot, and the version is that of the key pair as a whole.
    auto material = KeptOrParsed<SharedSigningMaterial>(
        Cache(), [&](auto& kept) -> auto& { return kept.keyPairs[keyId->getName()]; },
        [&] { return zephStore_->keyPairVersion(*keyId); }, [&] { return ParseSigningMaterial(*zephStore_, *keyId); });
    if (material.isError()) {
        return material.getError();
    }
    return R(std::make_shared<CertificateChainEncoder>(material.takeObject()));
}

KapsaResult<std::shared_ptr<ICertificateChainDecoder>> SignedContainerFactory::CreateCertificateChainDecoder(
    const std::shared_ptr<crypto::ICryptoServiceProvider>& provider, const std::shared_ptr<crypto::ICertID>& rootCertId,
    const std::shared_ptr<crypto::ICertID>& revocationCertId, bool detached) const {
    // eAny sets no required usage, so this overload accepts a signer whatever its extended key
    // usage.
    return CreateCertificateChainDecoder(provider, ccx::EVornPathUseCase::eAny, rootCertId, revocationCertId, detached);
}

KapsaResult<std::shared_ptr<ICertificateChainDecoder>> SignedContainerFactory::CreateCertificateChainDecoder(
    const std::shared_ptr<crypto::ICryptoServiceProvider>& /*provider*/, ccx::EVornPathUseCase pathUseCase,
    const std::shared_ptr<crypto::ICertID>& rootCertId, const std::shared_ptr<crypto::ICertID>& revocationCertId,
    bool detached) const {
    using R = std::shared_ptr<ICertificateChainDecoder>;
    const char* requiredUsage = nullptr;
    switch (pathUseCase) {
        case ccx::EVornPathUseCase::eAny:
            break;
        case ccx::EVornPathUseCase::eOskaAgent:
            requiredUsage = ccx::kBackendAgentExtendedKeyUsage;
            break;
        // An unknown use case is refused; letting it pass with a null usage would make it equal to
        // eAny and skip the usage check.
        default:
            return KapsaResult<R>::Error(
                KAPSAResultCode::eUnsupportedUseCase,
                "path use case " + std::to_string(static_cast<int>(pathUseCase)) + " is not supported");
    }
    if (detached) {
        return KapsaResult<R>::Error(KAPSAResultCode::eInvalidArgument, "detached containers are not supported");
    }
    if (!zephStore_ || !rootCertId) {
        return KapsaResult<R>::Error(KAPSAResultCode::eStoreNotAvailable, "no ZEPH store or root certificate id");
    }
    // The cache's lock is released again when this call returns, which is why the second
    // KeptOrParsed call below can take it.
    auto root = KeptOrParsed<SharedCertificate>(
        Cache(), [&](auto& kept) -> auto& { return kept.roots[rootCertId->getName()]; },
        [&] { return zephStore_->certificateVersion(*rootCertId); },
        [&] { return ParseRoot(*zephStore_, *rootCertId); });
    if (root.isError()) {
        return root.getError();
    }

    // Only the presence of the id matters: it turns the check on, and its name is not used. The
    // lists are those of the whole store, not of one certificate.
    const bool checkRevocation = revocationCertId != nullptr;
    SharedStoreLists lists;
    if (checkRevocation) {
        // Called under the cache's lock when there is a cache.
        auto read = KeptOrParsed<SharedStoreLists>(
            Cache(), [](auto& kept) -> auto& { return kept.revocationLists; },
            [&] { return zephStore_->revocationListsVersion(); },
            [&] {
                // The map of single files is passed as a plain pointer and used under the lock
                // already held; locking again inside would block this thread on itself.
                return ReadStoreRevocationLists(*zephStore_,
                                                Cache() != nullptr ? &Cache()->revocationListFiles : nullptr);
            });
        if (read.isError()) {
            return read.getError();
        }
        lists = read.takeObject();
    }
    // Without a revocation check `lists` is still null here, and so is the policy's pointer.
    // Policy and sink are copied into the decoder.
    return R(std::make_shared<CertificateChainDecoder>(root.takeObject(), checkRevocation, std::move(lists),
                                                       requiredUsage, revocationPolicy_, warn_));
}

// Null means that each creation parses anew. The pointer is borrowed and stays valid as long as
// the factory holds its cache.
ZephMaterialCache::Entries* SignedContainerFactory::Cache() const { return cache_ ? cache_->entries_.get() : nullptr; }

// Affects decoders created afterwards; existing ones keep their own copies. The members are not
// locked, so call it before other threads create decoders from this factory.
void SignedContainerFactory::setRevocationPolicy(RevocationPolicy policy, RevocationWarningSink warn) {
    revocationPolicy_ = policy;
    warn_ = std::move(warn);
}

}  // namespace dornek::sec::kapsa

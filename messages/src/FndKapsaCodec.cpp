/*
 * Signs payloads into containers and checks received ones, using the crypto provider and trust
 * store manager that the constructor obtains once. Encode and DecodeWith look up both stores again
 * on each call and build a local factory from them, while the parsed ZEPH material lives in a
 * cache shared by these factories. The public decode variants all end in DecodeWith and differ
 * only in use case and verification time. Once construction has succeeded, reported library
 * failures come back as an empty vector or a nonzero status; an unknown use case is still thrown.
 */
#include "messages/FndKapsaCodec.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "dornek/sec/crypto/CryptoSettings.h"
#include "dornek/sec/kapsa/SignedContainer.h"
#include "hvl_logging/HVLLogging.h"

namespace kapsa_codec {
namespace {

namespace crypto = dornek::sec::crypto;
namespace kapsa = dornek::sec::kapsa;
using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

// Goes to makeKeyId, not makeCertId: despite its ending, the name selects the signing key here.
constexpr const char* kSigningKeyName = "ECU_BASE_CERT";
constexpr const char* kRootCertificateName = "PRODUCT_PKI_ROOT_CERT";

// "'message' (code)"
std::string ErrorText(const std::string& message, unsigned int code) {
    return "'" + message + "' (" + std::to_string(code) + ")";
}

// Overloads for the two library error types, so that store errors and container errors read the
// same in the log: message "denied" with code 7 gives 'denied' (7).
std::string ErrorText(const crypto::CryptoError& error) {
    return ErrorText(error.message, crypto::CodeNumber(error.code));
}

std::string ErrorText(const kapsa::KapsaError& error) { return ErrorText(error.message, kapsa::ToNumber(error.code)); }

// The enum has int as its underlying type, so a cast can deliver a value outside the two
// enumerators; the default branch throws for it instead of picking a path rule. DecodeWith calls
// this only when the use case is not Any.
dornek::sec::ccx::EVornPathUseCase UseCaseToVornPathUseCase(KapsaCodecIf::DecodeUseCase useCase) {
    switch (useCase) {
        case KapsaCodecIf::Any:
            return dornek::sec::ccx::EVornPathUseCase::eAny;
        case KapsaCodecIf::OskaAgent:
            return dornek::sec::ccx::EVornPathUseCase::eOskaAgent;
        default:
            throw std::runtime_error("UseCaseToVornPathUseCase: invalid useCase");
    }
}

// Result for a failed decode: header and payload stay empty and the timestamp 0, so callers must
// look at the status before using them.
KapsaCodecIf::DecodeResult Status(std::uint32_t status) {
    KapsaCodecIf::DecodeResult result;
    result.status = status;
    return result;
}

}  // namespace

// Either both provider_ and trustStoreManager_ are set when this returns, or it throws; the other
// methods dereference them without checking. The revocation setting is copied because the settings
// object is not kept.
FndKapsaCodec::FndKapsaCodec(std::string trustStoreId, const crypto::CryptoSettings& settings)
    : trustStoreId_(std::move(trustStoreId)), strictRevocation_(settings.strictRevocation) {
    if (trustStoreId_.empty()) {
        throw std::runtime_error("FndKapsaCodec: Trust Store ID must be provided");
    }
    auto provider = crypto::initCryptoLib(settings);
    // An error and a success carrying a null object are both rejected, since provider_ is
    // dereferenced just below.
    if (provider.isError() || !provider.getObject()) {
        throw std::runtime_error("FndKapsaCodec: Failed to initialize Crypto API");
    }
    provider_ = provider.takeObject();
    auto manager = provider_->createTrustStoreManager();
    if (manager.isError()) {
        throw std::runtime_error("FndKapsaCodec: createTrustStoreManager failed with error: " +
                                 ErrorText(manager.getError()));
    }
    trustStoreManager_ = manager.takeObject();
    if (!trustStoreManager_) {
        throw std::runtime_error("FndKapsaCodec: createTrustStoreManager returned nullptr");
    }
}

// The library code is the index into the table, and codes past its end become 2. Code 5 gives 4,
// while code 22 is already outside the 22 entries and gives 2. No entry is 1, so a caller can tell
// a missing store from a rejected container; a changed table has to keep that.
std::uint32_t FndKapsaCodec::StatusOfLibraryCode(std::uint32_t libraryCode) {
    static constexpr std::array<std::uint32_t, 22> kStatus = {0, 2, 3, 3, 3, 4, 4, 2, 2, 2, 2,
                                                              2, 3, 3, 3, 3, 3, 3, 3, 4, 2, 2};
    return libraryCode < kStatus.size() ? kStatus[libraryCode] : 2;
}

std::shared_ptr<crypto::IZEPHStore> FndKapsaCodec::GetZephStore() const {
    auto store = trustStoreManager_->lookupForZEPHStore();
    if (store.isError()) {
        HVLLogging::LogError(HVLLogEntry("FndKapsaCodec:GetZephStore: lookupForZEPHStore failed with error: ")
                             << ErrorText(store.getError()));
        return nullptr;
    }
    // A null object without an error is logged here and then handed on as null, so callers need
    // only one null check for both kinds of failure.
    if (!store.getObject()) {
        HVLLogging::LogError("FndKapsaCodec:GetZephStore: lookupForZEPHStore returned nullptr");
    }
    return store.takeObject();
}

// Get or create: a lookup that fails and one that finds nothing are treated alike, and both lead
// to creation. A decode can therefore create the trust store too, although the method is const.
std::shared_ptr<crypto::ITrustStore> FndKapsaCodec::GetKapsaTrustStore() const {
    auto found = trustStoreManager_->lookupForTrustStore(trustStoreId_);
    if (!found.isError() && found.getObject()) {
        return found.takeObject();
    }
    HVLLogging::LogInfo(HVLLogEntry("FndKapsaCodec:GetKapsaTrustStore: creating KAPSA trust store '")
                        << trustStoreId_ << "'");
    auto created = trustStoreManager_->createTrustStore(trustStoreId_);
    if (created.isError()) {
        HVLLogging::LogError(HVLLogEntry("FndKapsaCodec:GetKapsaTrustStore: createTrustStore failed with error: ")
                             << ErrorText(created.getError()));
        return nullptr;
    }
    return created.takeObject();
}

std::shared_ptr<crypto::IKeyID> FndKapsaCodec::GetKeyHandle(crypto::IZEPHStore& store, const std::string& name) const {
    auto keyId = store.makeKeyId(name);
    if (keyId.isError()) {
        HVLLogging::LogError(HVLLogEntry("FndKapsaCodec:GetKeyHandle: makeKeyId failed with error: ")
                             << ErrorText(keyId.getError()));
        return nullptr;
    }
    return keyId.takeObject();
}

std::shared_ptr<crypto::ICertID> FndKapsaCodec::GetCertHandle(crypto::IZEPHStore& store,
                                                              const std::string& name) const {
    auto certId = store.makeCertId(name);
    if (certId.isError()) {
        HVLLogging::LogError(HVLLogEntry("FndKapsaCodec:GetCertHandle: makeCertId failed with error: ")
                             << ErrorText(certId.getError()));
        return nullptr;
    }
    return certId.takeObject();
}

std::vector<unsigned char> FndKapsaCodec::Encode(const std::vector<unsigned char>& payload, Header header) const {
    HVLLogging::LogDebug("FndKapsaCodec:Encode");
    const auto zephStore = GetZephStore();
    if (!zephStore) {
        HVLLogging::LogError("FndKapsaCodec:Encode: GetZephStore returned nullptr");
        return {};
    }
    const auto trustStore = GetKapsaTrustStore();
    if (!trustStore) {
        HVLLogging::LogError("FndKapsaCodec:Encode: GetKapsaTrustStore returned nullptr");
        return {};
    }
    const auto keyId = GetKeyHandle(*zephStore, kSigningKeyName);
    if (!keyId) {
        HVLLogging::LogError("FndKapsaCodec:Encode: GetKeyHandle returned nullptr");
        return {};
    }
    // The factory is gone after this call, but zephMaterial_ is shared with it, so what was parsed
    // is there for the next encode or decode.
    const kapsa::SignedContainerFactory factory(provider_, zephStore, trustStore, zephMaterial_);
    auto encoder = factory.CreateCertificateChainEncoder(kapsa::kSignatureEcdsaP256Sha256, keyId, false);
    if (encoder.isError()) {
        HVLLogging::LogError(HVLLogEntry("FndKapsaCodec:Encode: Creating the KAPSA encoder failed")
                             << ErrorText(encoder.getError()));
        return {};
    }
    if (!encoder.getObject()) {
        HVLLogging::LogError("FndKapsaCodec:Encode: CreateCertificateChainEncoder returned null");
        return {};
    }
    // The header was taken by value, which is why its strings and bytes can be moved out here
    // without touching the caller's data.
    kapsa::AuxiliaryData auxiliaryData{std::move(header.firstText), header.timestamp, std::move(header.auxBytes),
                                       std::move(header.secondText)};
    auto container = encoder.getObject()->encode(payload, std::move(auxiliaryData));
    if (container.isError()) {
        HVLLogging::LogError(HVLLogEntry("FndKapsaCodec:Encode: KAPSA encoding failed with error: ")
                             << ErrorText(container.getError()));
        return {};
    }
    return container.takeObject();
}

KapsaCodecIf::DecodeResult FndKapsaCodec::Decode(const std::string& container, bool useOcsp) const {
    return Decode(container, useOcsp, Any);
}

KapsaCodecIf::DecodeResult FndKapsaCodec::Decode(const std::string& container, bool useOcsp,
                                                 DecodeUseCase useCase) const {
    return DecodeWith(container, useOcsp, useCase, std::nullopt);
}

KapsaCodecIf::DecodeResult FndKapsaCodec::DecodeAt(const std::string& container, bool useOcsp, DecodeUseCase useCase,
                                                   std::int64_t verificationTime) const {
    return DecodeWith(container, useOcsp, useCase, verificationTime);
}

// Status 1 is returned only for the steps up to the root certificate handle; from the decoder's
// creation on, failures give other values. Dh0Policy depends on this split: it records 1 as
// uncheckable and every other nonzero status as not genuine.
KapsaCodecIf::DecodeResult FndKapsaCodec::DecodeWith(const std::string& container, bool useOcsp, DecodeUseCase useCase,
                                                     std::optional<std::int64_t> verificationTime) const {
    HVLLogging::LogDebug(HVLLogEntry("FndKapsaCodec:Decode: useOcsp=")
                         << (useOcsp ? 1 : 0) << ", useCase=" << (useCase == OskaAgent ? "OskaAgent" : "Any"));
    const auto zephStore = GetZephStore();
    if (!zephStore) {
        HVLLogging::LogError("FndKapsaCodec:Decode: GetZephStore returned nullptr");
        return Status(1);
    }
    const auto trustStore = GetKapsaTrustStore();
    if (!trustStore) {
        HVLLogging::LogError("FndKapsaCodec:Decode: GetKapsaTrustStore returned nullptr");
        return Status(1);
    }
    const auto rootCertId = GetCertHandle(*zephStore, kRootCertificateName);
    if (!rootCertId) {
        HVLLogging::LogError("FndKapsaCodec:Decode: GetCertHandle returned nullptr");
        return Status(1);
    }
    kapsa::SignedContainerFactory factory(provider_, zephStore, trustStore, zephMaterial_);
    // The callback captures nothing, so it does not depend on this codec's lifetime.
    factory.setRevocationPolicy(
        strictRevocation_ ? kapsa::RevocationPolicy::eStrict : kapsa::RevocationPolicy::eSoft,
        [](const std::string& text) { HVLLogging::LogWarning(HVLLogEntry("FndKapsaCodec:Decode: ") << text); });
    // With useOcsp the root certificate id is passed a second time, as the revocation certificate;
    // otherwise that argument is null.
    const std::shared_ptr<crypto::ICertID> revocationCertId = useOcsp ? rootCertId : nullptr;
    auto decoder = useCase == Any
                       ? factory.CreateCertificateChainDecoder(provider_, rootCertId, revocationCertId, false)
                       : factory.CreateCertificateChainDecoder(provider_, UseCaseToVornPathUseCase(useCase), rootCertId,
                                                               revocationCertId, false);
    if (decoder.isError()) {
        HVLLogging::LogError(HVLLogEntry("FndKapsaCodec:Decode: CreateCertificateChainDecoder failed with error: ")
                             << ErrorText(decoder.getError()));
        return Status(2);
    }
    if (!decoder.getObject()) {
        HVLLogging::LogError("FndKapsaCodec:Decode: CreateCertificateChainDecoder returned nullptr");
        return Status(2);
    }
    kapsa::AuxiliaryData auxiliaryData;
    // Copies by length, so embedded zero bytes survive, and a char of -1 becomes the byte 255.
    const std::vector<unsigned char> bytes(container.begin(), container.end());
    // The optional is tested for presence, not value: a verification time of 0 still selects
    // decodeAt.
    auto payload = verificationTime ? decoder.getObject()->decodeAt(bytes, *verificationTime, auxiliaryData)
                                    : decoder.getObject()->decode(bytes, auxiliaryData);
    if (payload.isError()) {
        HVLLogging::LogError(HVLLogEntry("FndKapsaCodec:Decode: Decoding KAPSA container failed with error: ")
                             << ErrorText(payload.getError()));
        return Status(StatusOfLibraryCode(kapsa::ToNumber(payload.getError().code)));
    }
    // Reached only after a successful decode, so auxiliary data from a rejected container never
    // gets into a result.
    DecodeResult result;
    result.status = 0;
    result.header.firstText = std::move(auxiliaryData.firstText);
    result.header.timestamp = auxiliaryData.timestamp;
    result.header.auxBytes = std::move(auxiliaryData.auxBytes);
    result.header.secondText = std::move(auxiliaryData.secondText);
    result.payload = payload.takeObject();
    return result;
}

}  // namespace kapsa_codec

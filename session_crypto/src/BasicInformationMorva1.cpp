#include "session_crypto/BasicInformationMorva1.h"

#include "hvl_logging/HVLLogging.h"

namespace dornek::info {
namespace {

using dornek::sec::crypto::CodeNumber;
using dornek::sec::crypto::CryptoBuffer;
using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

constexpr const char* kPrefix = "BasicInformationMorva1: ";
constexpr const char* kEcuBaseCertificate = "ECU_BASE_CERT";

void LogNotSupported(const char* what) { HVLLogging::LogError(HVLLogEntry(kPrefix) << what << " not supported"); }

// Wraps a value that is already known in a future that is ready at once. The shared state outlives
// the local promise, so get() on the result returns without waiting.
std::future<std::string> ReadyFuture(std::string value) {
    std::promise<std::string> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
}

}  // namespace

// A failure is not reported to the caller; it shows only as empty strings from the getters. The
// fields are cleared because a parse that fails returns before it assigns them, which would leave
// the values of an earlier successful start() in place.
void BasicInformationMorva1::start() {
    if (!ParseEcuParameters()) {
        vin_.clear();
        hostDiagnosticNodeAddress_.clear();
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "ECU parameters parsing failed");
    }
}

BasicInformationMorva1::BasicInformationMorva1(std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider> provider)
    : provider_(std::move(provider)) {}

bool BasicInformationMorva1::ParseEcuParameters() {
    const auto& provider = provider_;
    if (!provider) {
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "CryptoApi is null");
        return false;
    }
    auto manager = provider->createTrustStoreManager();
    if (manager.isError()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix)
                             << "createTrustStoreManager failed with error: " << CodeNumber(manager.getError().code));
        return false;
    }
    if (!manager.getObject()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "TrustStoreManager is null");
        return false;
    }
    auto zeph = manager.getObject()->lookupForZEPHStore();
    if (zeph.isError()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix)
                             << "ZEPHStore not found, error: " << CodeNumber(zeph.getError().code));
        return false;
    }
    if (!zeph.getObject()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "ZEPHStore is null");
        return false;
    }
    auto keyId = zeph.getObject()->makeKeyId(kEcuBaseCertificate);
    if (keyId.isError()) {
        HVLLogging::LogError(HVLLogEntry("makeKeyId failed with error: ") << CodeNumber(keyId.getError().code));
        return false;
    }
    if (!keyId.getObject()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "makeKeyId returned nullptr");
        return false;
    }
    auto bundle = zeph.getObject()->loadCertificateForKeyPair(*keyId.getObject());
    if (bundle.isError()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix)
                             << ": loadCertificateForKeyPair failed: " << CodeNumber(bundle.getError().code));
        return false;
    }
    auto handler = provider->createCertificateHandler();
    if (handler.isError() || !handler.getObject()) {
        if (handler.isError()) {
            HVLLogging::LogError(HVLLogEntry(kPrefix) << "createCertificateHandler failed with error: "
                                                      << CodeNumber(handler.getError().code));
        }
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "CreateCertHandler returned nullptr");
        return false;
    }
    std::vector<unsigned char> firstCertificate;
    auto certificates = handler.getObject()->splitCertificatesChain(bundle.getObject());
    if (certificates.isError()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix)
                             << ": splitCertificatesChain failed: " << CodeNumber(certificates.getError().code));
    } else if (certificates.getObject().empty()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix) << ": splitCertificatesChain returned empty vector");
    } else {
        firstCertificate = certificates.getObject().front();
    }
    if (firstCertificate.empty()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "GetFirstCertInBundle returned empty result");
        return false;
    }
    auto commonName = handler.getObject()->getCertificateIssuerCommonName(firstCertificate);
    if (commonName.isError()) {
        HVLLogging::LogInfo(HVLLogEntry("getCertificateIssuerCommonName failed: ")
                            << CodeNumber(commonName.getError().code));
        return false;
    }
    const std::string& name = commonName.getObject();
    if (name.empty()) {
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "Common name is empty");
        return false;
    }
    const auto separator = name.find(':');
    if (separator == std::string::npos) {
        HVLLogging::LogError(HVLLogEntry(kPrefix) << "Not able to parse CommonName: " << name);
        return false;
    }
    vin_ = name.substr(0, separator);
    hostDiagnosticNodeAddress_ = name.substr(separator + 1);
    return true;
}

std::string BasicInformationMorva1::getZephHostDiagnosticNodeAddress() const { return hostDiagnosticNodeAddress_; }

std::string BasicInformationMorva1::getPartitionDiagnosticNodeAddress() const {
    LogNotSupported("getPartitionDiagnosticNodeAddress");
    return {};
}

// Copies the stored value into the future, so a later start() does not change a future that was
// handed out before.
std::future<std::string> BasicInformationMorva1::getZephVIN() const { return ReadyFuture(vin_); }

// The returned future has no shared state, unlike one that carries an empty string. A caller must
// check valid() before get().
std::future<std::string> BasicInformationMorva1::getSparePartNumber() const {
    LogNotSupported("getSparePartNumber");
    return {};
}

std::future<std::string> BasicInformationMorva1::getApplicationSoftwareVersionNumber() const {
    LogNotSupported("getApplicationSoftwareVersionNumber");
    return {};
}

std::future<std::string> BasicInformationMorva1::getEcuHardwareVersionNumber() const {
    LogNotSupported("getEcuHardwareVersionNumber");
    return {};
}

}  // namespace dornek::info

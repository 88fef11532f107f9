#pragma once

#include <memory>
#include <string>

#include "dornek/sec/crypto/CryptoApi.h"
#include "session_crypto/BasicInformation.h"

namespace dornek::info {

// VIN and host diagnostic node address from the issuer common name ("<VIN>:<address>") of
// the ECU base certificate in the ZEPH store. Everything else is "not supported".
class BasicInformationMorva1 final : public IBasicInformation {
public:
    // Reads the ZEPH store of this provider (its vehicle's settings).
    explicit BasicInformationMorva1(std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider> provider);

    // Reads the certificate; on failure logs "ECU parameters parsing failed" and keeps
    // both values empty.
    void start() override;
    std::string getZephHostDiagnosticNodeAddress() const override;
    std::string getPartitionDiagnosticNodeAddress() const override;
    std::future<std::string> getZephVIN() const override;
    std::future<std::string> getSparePartNumber() const override;
    std::future<std::string> getApplicationSoftwareVersionNumber() const override;
    std::future<std::string> getEcuHardwareVersionNumber() const override;

private:
    [[nodiscard]] bool ParseEcuParameters();

    std::shared_ptr<dornek::sec::crypto::ICryptoServiceProvider> provider_;
    std::string vin_;
    std::string hostDiagnosticNodeAddress_;
};

}  // namespace dornek::info

/*
 * Abstract source of the ECU's identity values: start() comes first, then the two diagnostic node
 * addresses are returned directly, while the VIN, part number and version numbers arrive through
 * futures.
 */
#pragma once

#include <future>
#include <memory>
#include <string>

namespace dornek::info {

// Identity facts of this ECU.
class IBasicInformation {
public:
    virtual ~IBasicInformation() = default;
    virtual void start() = 0;
    virtual std::string getZephHostDiagnosticNodeAddress() const = 0;
    virtual std::string getPartitionDiagnosticNodeAddress() const = 0;
    virtual std::future<std::string> getZephVIN() const = 0;
    virtual std::future<std::string> getSparePartNumber() const = 0;
    virtual std::future<std::string> getApplicationSoftwareVersionNumber() const = 0;
    virtual std::future<std::string> getEcuHardwareVersionNumber() const = 0;
};

}  // namespace dornek::info

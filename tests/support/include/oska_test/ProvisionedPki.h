#pragma once

#include <filesystem>

namespace oska_test {

// The test PKIs that the build makes once with oska-provision: making one takes seconds and
// every test case runs in its own process. Each holds the tool's output (ca/, zeph/,
// backend/). Tests read them in place; a test that changes a PKI or its ZEPH store (CRLs,
// a new identity) works on a copy, so that no test sees another's changes.
class ProvisionedPki {
public:
    // VIN "OSKATEST000000001", address "1010": the tool's defaults.
    static std::filesystem::path Default();
    // VIN "WVW1234567", address "1A:2B": an address that holds the VIN separator.
    static std::filesystem::path ColonAddress();
    // Copies a PKI to `to` (which must not exist yet), keeping the 0700 directories and
    // 0600 files, and returns `to`.
    static std::filesystem::path Copy(const std::filesystem::path& pki, const std::filesystem::path& to);
};

}  // namespace oska_test

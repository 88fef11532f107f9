#include "oska_test/ProvisionedPki.h"

#include <stdexcept>

namespace oska_test {
namespace {

std::filesystem::path Provisioned(const char* name) {
    auto pki = std::filesystem::path(OSKA_TEST_PKI_DIR) / name;
    // Made by the build (target oska_test_pki); missing only when a test runs without it.
    if (!std::filesystem::exists(pki / "zeph" / "ECU_BASE_CERT.chain.pem")) {
        throw std::runtime_error("test PKI not provisioned: " + pki.string());
    }
    return pki;
}

}  // namespace

std::filesystem::path ProvisionedPki::Default() { return Provisioned("default"); }

std::filesystem::path ProvisionedPki::ColonAddress() { return Provisioned("colon-address"); }

std::filesystem::path ProvisionedPki::Copy(const std::filesystem::path& pki, const std::filesystem::path& to) {
    if (std::filesystem::exists(to)) throw std::runtime_error("test PKI copy: " + to.string() + " exists");
    // copy() gives each new directory and file the permissions of its source.
    std::filesystem::copy(pki, to, std::filesystem::copy_options::recursive);
    return to;
}

}  // namespace oska_test

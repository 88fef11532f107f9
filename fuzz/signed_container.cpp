// The signed-container decoder: CMS structure, signer chain up to the product root, usage,
// signature and the signed header attributes. Input: one container as it arrives on a topic.
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

#include "CmsContainer.h"
#include "FuzzTarget.h"
#include "dornek/sec/ccx/EVornPathUseCase.h"

namespace {

namespace detail = dornek::sec::kapsa::detail;

// The root certificate of the test PKI that signed the seed containers.
X509* Root() {
    static const detail::X509Ptr root = [] {
        const char* path = OSKA_FUZZ_DATA_DIR "/signed_container_root.pem";
        std::FILE* file = std::fopen(path, "r");
        if (file == nullptr) {
            std::fprintf(stderr, "cannot read %s\n", path);
            std::abort();
        }
        detail::X509Ptr certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
        if (!certificate) {
            std::abort();
        }
        return certificate;
    }();
    return root.get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    (void)Root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As the service decodes DH0 and DH2 (a backend agent must sign) and any other container.
    for (const char* usage : {dornek::sec::ccx::kBackendAgentExtendedKeyUsage, static_cast<const char*>(nullptr)}) {
        detail::VerificationPolicy policy;
        policy.root = Root();
        policy.checkRevocation = true;
        policy.requiredExtendedKeyUsage = usage;
        dornek::sec::kapsa::AuxiliaryData aux;
        aux.firstText = "untouched";
        const auto payload = detail::VerifyContainer(data, size, policy, aux);
        // Header fields are filled only for an accepted container.
        if (payload.isError() && aux.firstText != "untouched") {
            std::abort();
        }
    }
    return 0;
}

// Commits items to a trust store as fast as it can and reports each one after the library
// returned success: "committed <n>". Settings come from the environment.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_test/TestCryptoSettings.h"

namespace {

using dornek::sec::crypto::CryptoBuffer;
using dornek::sec::crypto::CryptoResultCode;

// Content of item n, also known to the checking test.
CryptoBuffer Content(unsigned long n, std::size_t size) {
    CryptoBuffer content(size);
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<unsigned char>((n * 131 + i * 7 + 1) & 0xFF);
    }
    return content;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: trust_store_writer <store id> <first item>\n");
        return 2;
    }
    auto provider = dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment());
    auto manager = provider.getObject()->createTrustStoreManager();
    if (manager.isError()) {
        std::fprintf(stderr, "%s\n", manager.getError().message.c_str());
        return 1;
    }
    auto store = manager.getObject()->createTrustStore(argv[1]);
    if (store.isError()) {
        std::fprintf(stderr, "%s\n", store.getError().message.c_str());
        return 1;
    }
    for (unsigned long n = std::strtoul(argv[2], nullptr, 10);; ++n) {
        auto keyId = store.getObject()->makeKeyId("key_" + std::to_string(n));
        if (keyId.isError() ||
            store.getObject()->storeRecord(static_cast<std::uint32_t>(n), Content(n, 3 + n % 5)) !=
                CryptoResultCode::kSuccess ||
            store.getObject()->storeSymmetricKey(*keyId.getObject(), Content(n, 32)) != CryptoResultCode::kSuccess) {
            std::fprintf(stderr, "store of item %lu failed\n", n);
            return 1;
        }
        std::printf("committed %lu\n", n);
        std::fflush(stdout);
    }
}

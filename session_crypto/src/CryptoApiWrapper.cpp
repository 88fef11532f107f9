/*
 * Starts the crypto library on first use and shares its provider with the whole process. A
 * function-local static owns the library: its constructor initialises it or throws, and its
 * destructor cleans up at process end.
 */
#include "session_crypto/CryptoApiWrapper.h"

#include <stdexcept>

#include "hvl_logging/HVLLogging.h"

namespace crypto_api_wrapper {
namespace {

using dornek::sec::crypto::CryptoResultCode;
using dornek::sec::crypto::ICryptoServiceProvider;
using hvl_logging::HVLLogging;

// Releases the library when the process ends.
class CryptoLibraryInstance {
public:
    CryptoLibraryInstance() {
        auto result = dornek::sec::crypto::initCryptoLib();
        if (result.isError()) {
            throw std::runtime_error("Failed to initialize Crypto Library API");
        }
        provider_ = result.takeObject();
        if (!provider_) {
            throw std::runtime_error("initCryptoLib returned null");
        }
        HVLLogging::LogInfo("Crypto API initialized successfully");
    }

    ~CryptoLibraryInstance() {
        // Gives up this reference before the library is cleaned up, so the owner itself does not
        // hold a provider past that point.
        provider_.reset();
        if (dornek::sec::crypto::cleanupCryptoLib() != CryptoResultCode::kSuccess) {
            HVLLogging::LogError("Failed to cleanup Crypto Library API");
        }
    }

    // A copy would run cleanupCryptoLib a second time from its own destructor.
    CryptoLibraryInstance(const CryptoLibraryInstance&) = delete;
    CryptoLibraryInstance& operator=(const CryptoLibraryInstance&) = delete;

    const std::shared_ptr<ICryptoServiceProvider>& Provider() const { return provider_; }

private:
    std::shared_ptr<ICryptoServiceProvider> provider_;
};

}  // namespace

std::shared_ptr<ICryptoServiceProvider> GetCryptoApiInstance() {
    // A throwing first initialisation leaves the static unset; the next call tries again.
    static CryptoLibraryInstance instance;
    // Returns a copy of the shared pointer, so callers share one provider.
    return instance.Provider();
}

}  // namespace crypto_api_wrapper

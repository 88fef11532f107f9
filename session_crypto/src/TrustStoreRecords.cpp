#include "session_crypto/TrustStoreRecords.h"

#include <array>

namespace oska::common {
namespace {

using dornek::sec::crypto::CryptoBuffer;
using dornek::sec::crypto::CryptoResultCode;

constexpr std::size_t kRecordSize = 3;
constexpr std::size_t kAuthOffset = 0;
constexpr std::size_t kAuthConfOffset = 1;
constexpr std::size_t kConfirmationOffset = 2;
constexpr unsigned char kConfirmed = 1;

// The record of the master session, or three zero bytes when it is missing, unreadable or
// not exactly three bytes long.
CryptoBuffer LoadRecord(ITrustStore& store, std::uint32_t masterSessionId)
{
    auto loaded = store.loadRecord(masterSessionId);
    if (loaded.isError() || loaded.getObject().size() != kRecordSize) {
        return CryptoBuffer(kRecordSize, 0);
    }
    return loaded.takeObject();
}

bool StoreRecord(ITrustStore& store, std::uint32_t masterSessionId, const CryptoBuffer& record)
{
    return store.storeRecord(masterSessionId, record) == CryptoResultCode::kSuccess;
}

}  // namespace

std::string MakeSharedSecretName(std::uint32_t masterSessionId)
{
    return "shared_secret_" + std::to_string(masterSessionId);
}

std::string MakeSessionKeyName(std::uint32_t masterSessionId, std::uint32_t sessionId, const std::string& suffix)
{
    return "session_" + std::to_string(masterSessionId) + "_" + std::to_string(sessionId) + "_" + suffix;
}

bool StoreAuthAndConfBlob(ITrustStore& store, std::uint32_t masterSessionId, AuthenticationAlgorithm auth,
                          AuthenticationAndCipheringAlgorithm authConf)
{
    auto record = LoadRecord(store, masterSessionId);
    record[kAuthOffset] = static_cast<unsigned char>(auth);
    record[kAuthConfOffset] = static_cast<unsigned char>(authConf);
    return StoreRecord(store, masterSessionId, record);
}

bool StoreSecretConfirmationBlob(ITrustStore& store, std::uint32_t masterSessionId)
{
    auto record = LoadRecord(store, masterSessionId);
    record[kConfirmationOffset] = kConfirmed;
    return StoreRecord(store, masterSessionId, record);
}

AuthenticationAlgorithm ReadAuthenticationAlgo(ITrustStore& store, std::uint32_t masterSessionId)
{
    const auto value = LoadRecord(store, masterSessionId)[kAuthOffset];
    return value == 1 || value == 2 ? static_cast<AuthenticationAlgorithm>(value) : AuthenticationAlgorithm::eAuthNone;
}

AuthenticationAndCipheringAlgorithm ReadConfidentialityAlgo(ITrustStore& store, std::uint32_t masterSessionId)
{
    const auto value = LoadRecord(store, masterSessionId)[kAuthConfOffset];
    return value >= 1 && value <= 3 ? static_cast<AuthenticationAndCipheringAlgorithm>(value)
                                    : AuthenticationAndCipheringAlgorithm::eAuthConfNone;
}

bool ReadSecretConfirmationBlob(ITrustStore& store, std::uint32_t masterSessionId)
{
    return LoadRecord(store, masterSessionId)[kConfirmationOffset] == kConfirmed;
}

}  // namespace oska::common

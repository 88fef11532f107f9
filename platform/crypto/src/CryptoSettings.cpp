/*
 * Builds the settings from environment variables and fills the gaps with defaults. Paths are read
 * first, then the revocation policy, and the defaults come last because one of them depends on a
 * path already read. The first bad value ends the call with an error, so a caller does not get
 * half-filled settings.
 */
#include "dornek/sec/crypto/CryptoSettings.h"

#include <cstdlib>
#include <string>

namespace dornek::sec::crypto {
namespace {

// Empty when unset; an error when set but not an absolute path.
ErrorOrObjectResult<std::filesystem::path> PathVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::filesystem::path();
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           std::string(name) + " must be an absolute path, got '" + value + "'"};
    }
    // Normalised as text only: "/a/b/../c" becomes "/a/c" without touching the disk or resolving
    // links.
    return path.lexically_normal();
}

}  // namespace

ErrorOrObjectResult<CryptoSettings> CryptoSettings::FromEnvironment() {
    CryptoSettings settings;
    for (auto [name, target] : {std::pair{"OSKA_STATE_DIR", &settings.stateDirectory},
                                std::pair{"OSKA_TRUST_STORE_KEY_FILE", &settings.keyFile},
                                std::pair{"CREDENTIALS_DIRECTORY", &settings.credentialsDirectory},
                                std::pair{"OSKA_ZEPH_DIR", &settings.zephDirectory}}) {
        auto value = PathVariable(name);
        if (value.isError()) {
            return value.getError();
        }
        *target = value.takeObject();
    }
    // An unset or empty variable keeps the default of CryptoSettings; other spellings, such as
    // "Strict", are refused rather than read as soft.
    if (const char* policy = std::getenv(kRevocationPolicyVariable); policy != nullptr && *policy != '\0') {
        const std::string value(policy);
        if (value != "strict" && value != "soft") {
            return CryptoError{
                CryptoResultCode::kInvalidArgument,
                std::string(kRevocationPolicyVariable) + " must be 'strict' or 'soft', got '" + value + "'"};
        }
        settings.strictRevocation = value == "strict";
    }
    // Must come before the next default, which is built on it: a state directory of "/data" gives
    // "/data/zeph".
    if (settings.stateDirectory.empty()) {
        settings.stateDirectory = kDefaultStateDirectory;
    }
    if (settings.zephDirectory.empty()) {
        settings.zephDirectory = settings.stateDirectory / "zeph";
    }
    return settings;
}

}  // namespace dornek::sec::crypto

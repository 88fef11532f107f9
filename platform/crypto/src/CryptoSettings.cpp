/*
 * Turns variables fetched through the caller's lookup function into a validated CryptoSettings.
 * Read handles the four paths first, then the revocation policy and the two TPM key references,
 * and returns at the first bad value, so a caller gets either complete settings or one error
 * naming the variable. Defaults are filled in last because one of them is derived from another
 * setting.
 */
#include "dornek/sec/crypto/CryptoSettings.h"

#include <string>

namespace dornek::sec::crypto {
namespace {

// Empty when unset; an error when set but not an absolute path.
ErrorOrObjectResult<std::filesystem::path> PathVariable(const CryptoSettings::Lookup& lookup, const char* name) {
    const auto value = lookup(name);
    // A variable set to the empty string counts as unset and is no error; Read applies defaults to
    // such paths later.
    if (!value || value->empty()) {
        return std::filesystem::path();
    }
    std::filesystem::path path(*value);
    if (!path.is_absolute()) {
        return CryptoError{CryptoResultCode::kInvalidArgument,
                           std::string(name) + " must be an absolute path, got '" + *value + "'"};
    }
    // Works on the text alone: "/var/lib/../oska" becomes "/var/oska", with no symbolic link
    // resolved and no need for the path to exist.
    return path.lexically_normal();
}

// Unset leaves `location` empty; a set key must be a handle or a path, with a usable TCTI.
CryptoStatus TpmKeyVariable(const CryptoSettings::Lookup& lookup, const char* name, TpmKeyLocation& location) {
    const auto key = lookup(name);
    if (!key || key->empty()) {
        return {};
    }
    if (auto problem = KeyReferenceProblem(*key)) {
        return CryptoStatus::Error(CryptoResultCode::kInvalidArgument, std::string(name) + ": " + *problem);
    }
    // Looked up only once a key is set, so a bad TCTI without a TPM key does not fail the
    // settings.
    const std::string tcti = lookup(kTpmTctiVariable).value_or(std::string());
    if (auto problem = TctiProblem(tcti)) {
        return CryptoStatus::Error(CryptoResultCode::kInvalidArgument, std::string(kTpmTctiVariable) + ": " + *problem);
    }
    location = TpmKeyLocation{tcti, *key};
    return {};
}

}  // namespace

ErrorOrObjectResult<CryptoSettings> CryptoSettings::Read(const Lookup& lookup) {
    CryptoSettings settings;
    for (auto [name, target] : {std::pair{"OSKA_STATE_DIR", &settings.stateDirectory},
                                std::pair{"OSKA_TRUST_STORE_KEY_FILE", &settings.keyFile},
                                std::pair{"CREDENTIALS_DIRECTORY", &settings.credentialsDirectory},
                                std::pair{"OSKA_ZEPH_DIR", &settings.zephDirectory}}) {
        auto value = PathVariable(lookup, name);
        if (value.isError()) {
            return value.getError();
        }
        *target = value.takeObject();
    }
    if (const auto policy = lookup(kRevocationPolicyVariable); policy && !policy->empty()) {
        const std::string& value = *policy;
        if (value != "strict" && value != "soft") {
            return CryptoError{
                CryptoResultCode::kInvalidArgument,
                std::string(kRevocationPolicyVariable) + " must be 'strict' or 'soft', got '" + value + "'"};
        }
        // The comparison is exact, so "Strict" is refused above; an unset or empty policy keeps
        // the member's default.
        settings.strictRevocation = value == "strict";
    }
    for (auto [name, target] : {std::pair{kEcuTpmKeyVariable, &settings.ecuTpmKey},
                                std::pair{kTrustStoreKeyTpmKeyVariable, &settings.trustStoreTpmKey}}) {
        if (const auto status = TpmKeyVariable(lookup, name, *target); status.isError()) {
            return status.getError();
        }
    }
    if (settings.stateDirectory.empty()) {
        settings.stateDirectory = kDefaultStateDirectory;
    }
    // Must follow the state directory default: with only OSKA_STATE_DIR=/data/oska set, this gives
    // /data/oska/zeph.
    if (settings.zephDirectory.empty()) {
        settings.zephDirectory = settings.stateDirectory / "zeph";
    }
    return settings;
}

}  // namespace dornek::sec::crypto

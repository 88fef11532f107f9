#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oska::session_info {

// What the command line asks for. The trust store key comes from the same settings as the
// service's (OSKA_TRUST_STORE_KEY_FILE or the systemd credential).
struct SessionInfoOptions {
    std::optional<std::filesystem::path> stateDirectory;  // --state-dir, else OSKA_STATE_DIR
    std::string storeId = "OSKA";                         // --store
    std::optional<std::int64_t> atUnixSeconds;            // --at, else the system clock
    bool json = false;                                    // --json
    bool help = false;                                    // --help
    bool version = false;                                 // --version
};

struct ParsedOptions {
    SessionInfoOptions options;
    std::string error;  // empty when the command line was understood
};

ParsedOptions ParseSessionInfoOptions(const std::vector<std::string>& args);

// Where the unit loads the trust store key from (its LoadCredential= source). An operator
// who runs the tool outside the unit has neither the credential nor the key variable, so
// this file is taken when it exists and nothing else names a key.
inline constexpr const char* kUnitTrustStoreKeySource = "/etc/oska-session-service/trust-store.key";

// The key file to use when the environment names none: the unit's key source when it exists.
// Empty to leave the choice to the crypto library (credential, then the state directory).
std::filesystem::path DefaultKeyFile(const std::filesystem::path& keyFileSetting,
                                     const std::filesystem::path& credentialsDirectory,
                                     const std::filesystem::path& unitKeySource);
std::string SessionInfoUsage();

}  // namespace oska::session_info

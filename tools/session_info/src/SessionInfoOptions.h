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
    std::string storeId = "OSKA";                          // --store
    std::optional<std::int64_t> atUnixSeconds;             // --at, else the system clock
    bool json = false;                                     // --json
    bool help = false;                                     // --help
};

struct ParsedOptions {
    SessionInfoOptions options;
    std::string error;  // empty when the command line was understood
};

ParsedOptions ParseSessionInfoOptions(const std::vector<std::string>& args);
std::string SessionInfoUsage();

}  // namespace oska::session_info

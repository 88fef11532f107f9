/*
 * Turns the command line into a ParsedOptions value and picks the key file to use when the
 * settings name none. Parsing keeps no state outside its result and stops at the first argument it
 * cannot accept, so the error text describes that one, while options read before it stay set in
 * the result. A caller therefore has to look at the error before it uses the options.
 */
#include "SessionInfoOptions.h"

#include <charconv>
#include <limits>

namespace oska::session_info {
namespace {

// Largest time whose nanosecond count still fits the signed 64 bits of a time stamp.
constexpr std::int64_t kMaxUnixSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000LL;

// from_chars skips no blanks, takes no plus sign and stops at the first character that is not a
// digit, so comparing rest with end refuses text such as 12s. The test for a minus sign also
// refuses -0, which would parse as 0. The limit works out at 9223372036: that value passes and
// 9223372037 does not.
std::optional<std::int64_t> ParseUnixSeconds(const std::string& text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() == '-' || error != std::errc() || rest != end || value > kMaxUnixSeconds) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string SessionInfoUsage() {
    return "Usage: oska-session-info [--state-dir DIR] [--store ID] [--at UNIX_SECONDS] [--json]\n"
           "       oska-session-info --help | --version\n"
           "Lists the master sessions of a trust store (opened read-only; key material is never shown)\n"
           "and the current session and master session at the given time or the system clock.\n"
           "  --state-dir DIR    directory of the trust stores (default: OSKA_STATE_DIR or\n"
           "                     /var/lib/oska-session-service)\n"
           "  --store ID         trust store id (default: OSKA)\n"
           "  --at UNIX_SECONDS  time to evaluate instead of the system clock\n"
           "  --json             machine-readable output\n"
           "The trust store key is read as by the service: OSKA_TRUST_STORE_KEY_FILE, the\n"
           "credential oska-trust-store-key, the unit's key source " +
           std::string(kUnitTrustStoreKeySource) +
           "\n"
           "when it exists, or trust-store.key in the state directory; with OSKA_TRUST_STORE_KEY_TPM_KEY\n"
           "and OSKA_TPM_TCTI that file holds it wrapped by the TPM, which unwraps it.\n";
}

ParsedOptions ParseSessionInfoOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    auto& options = parsed.options;
    for (std::size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits at the first equals sign, so a value may hold more of them: --store=a=b gives the
        // value a=b.
        if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const bool takesValue = name == "--state-dir" || name == "--store" || name == "--at";
        if (takesValue && !value) {
            if (i + 1 >= args.size()) {
                parsed.error = "option " + name + " needs a value";
                break;
            }
            // Takes the next argument as it stands, even one with leading dashes: --store --json
            // sets the id to --json.
            value = args[++i];
        } else if (!takesValue && value) {
            parsed.error = "option " + name + " takes no value";
            break;
        }
        if (name == "--state-dir") {
            if (value->empty()) {
                parsed.error = "--state-dir must not be empty";
            } else {
                options.stateDirectory = std::filesystem::path(*value);
            }
        } else if (name == "--store") {
            options.storeId = *value;
        } else if (name == "--at") {
            options.atUnixSeconds = ParseUnixSeconds(*value);
            if (!options.atUnixSeconds) {
                parsed.error = "--at needs a Unix time in whole seconds from 0 to " + std::to_string(kMaxUnixSeconds) +
                               ", got '" + *value + "'";
            }
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else {
            parsed.error = "unknown argument '" + name + "'";
        }
    }
    return parsed;
}

std::filesystem::path DefaultKeyFile(const std::filesystem::path& keyFileSetting,
                                     const std::filesystem::path& credentialsDirectory,
                                     const std::filesystem::path& unitKeySource) {
    // Either setting counts as a choice already made. With a credentials directory alone the
    // result is empty, so the unit's file does not displace the credential.
    if (!keyFileSetting.empty() || !credentialsDirectory.empty()) return keyFileSetting;
    std::error_code error;
    // The overload with an error_code does not throw; a path that cannot be examined, for example
    // in a directory closed to this user, counts as not there.
    return std::filesystem::exists(unitKeySource, error) ? unitKeySource : std::filesystem::path();
}

}  // namespace oska::session_info

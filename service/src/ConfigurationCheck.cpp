/*
 * Checks the environment's settings in one pass and gathers a line for each problem instead of
 * stopping at the first, so that an operator can repair them together. A Checker wraps the lookup
 * and collects the lines; the group functions add theirs for identity, broker and TPM, and
 * CheckConfiguration moves the list out at the end. The TPM group does more than check: it exports
 * the TPM interface for the OpenSSL provider, which has to happen before the first key is loaded.
 */
#include "service/ConfigurationCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "dornek/sec/crypto/TpmKeys.h"
#include "service/ServiceSettings.h"
#include "zeo_connector/ZeoConnectorSettings.h"

namespace oska::session_handler {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultStateDirectory = "/var/lib/oska-session-service";
constexpr const char* kIdentityFiles[] = {"ECU_BASE_CERT.key.pem", "ECU_BASE_CERT.chain.pem",
                                          "PRODUCT_PKI_ROOT_CERT.cert.pem"};

// Collects problems over one run. It holds the lookup by reference, so the lookup must outlive it.
class Checker {
public:
    explicit Checker(const EnvironmentLookup& environment) : environment_(environment) {}

    std::optional<std::string> Value(const std::string& name) const {
        auto value = environment_(name);
        if (value && value->empty()) return std::nullopt;  // empty counts as unset
        return value;
    }

    void Problem(const std::string& name, const std::string& value, const std::string& reason) {
        problems_.push_back(name + "=" + value + ": " + reason);
    }

    // An absolute path when set; the path, or nothing when unset or refused.
    std::optional<fs::path> Path(const std::string& name) {
        // Unset and refused look the same in the result. A caller that must tell them apart asks
        // Value as well: a value without a path means refused, and the problem is already
        // recorded.
        auto value = Value(name);
        if (!value) return std::nullopt;
        if (!fs::path(*value).is_absolute()) {
            Problem(name, *value, "not an absolute path");
            return std::nullopt;
        }
        return fs::path(*value);
    }

    void ReadableFile(const std::string& name) {
        if (auto path = Path(name)) CheckReadableFile(name, *path, path->string());
    }

    bool CheckReadableFile(const std::string& name, const fs::path& path, const std::string& shown) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            // stat does not need read permission on the file itself, so EACCES here points to a
            // directory on the path that may not be searched. The file's own permission is tested
            // by access below.
            Problem(name, shown,
                    errno == EACCES ? "not readable by this user (uid " + std::to_string(::geteuid()) +
                                          "): a directory on the way is closed to it"
                                    : std::string("no such file"));
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            Problem(name, shown, "not a regular file");
            return false;
        }
        if (::access(path.c_str(), R_OK) != 0) {
            Problem(name, shown, "not readable by this user (uid " + std::to_string(::geteuid()) + ")");
            return false;
        }
        return true;
    }

    void Number(const std::string& name, long long minimum, long long maximum) {
        auto value = Value(name);
        if (!value) return;
        long long number = 0;
        const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
        // from_chars stops at the first character it cannot use, hence the comparison with the
        // end: "60s" yields 60 but is refused. Leading white space and a '+' are refused too, and
        // a number too large for long long comes back as an error.
        if (error != std::errc() || end != value->data() + value->size() || number < minimum || number > maximum) {
            Problem(name, *value,
                    "not a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum));
        }
    }

    void OneOf(const std::string& name, std::initializer_list<const char*> allowed) {
        auto value = Value(name);
        if (!value) return;
        std::string list;
        // The comparison is exact, including case: "Strict" does not match "strict". The list for
        // the message is complete only once no candidate has matched.
        for (const char* candidate : allowed) {
            if (*value == candidate) return;
            list += list.empty() ? candidate : std::string(", ") + candidate;
        }
        Problem(name, *value, "not one of " + list);
    }

    // Empties the checker, so it belongs after the last check.
    std::vector<std::string> Take() { return std::move(problems_); }

private:
    const EnvironmentLookup& environment_;
    std::vector<std::string> problems_;
};

void CheckStateAndIdentity(Checker& check) {
    const auto stateDirectory = check.Path("OSKA_STATE_DIR");
    // True also when the variable is unset, because the default directory then applies; false only
    // for a value that Path refused.
    const bool stateDirectoryUsable = stateDirectory || !check.Value("OSKA_STATE_DIR");
    if (auto keyFile = check.Path("OSKA_TRUST_STORE_KEY_FILE")) {
        check.CheckReadableFile("OSKA_TRUST_STORE_KEY_FILE", *keyFile, keyFile->string());
    }
    check.Path("CREDENTIALS_DIRECTORY");
    check.OneOf("OSKA_CRL_POLICY", {"strict", "soft"});

    // The ECU's identity: without it no agreement can ever succeed, so the service must not
    // look healthy to the service manager.
    std::optional<fs::path> zeph = check.Path("OSKA_ZEPH_DIR");
    // The refused path is already reported. Going on would examine the fallback directory, which
    // is not the one that was configured.
    if (!zeph && check.Value("OSKA_ZEPH_DIR")) return;
    if (!zeph && !stateDirectoryUsable) return;
    const std::string name = zeph ? "OSKA_ZEPH_DIR" : "OSKA_STATE_DIR";
    // OSKA_STATE_DIR=/data without OSKA_ZEPH_DIR leads to /data/zeph; with neither set it is
    // /var/lib/oska-session-service/zeph, and problems are then listed under OSKA_STATE_DIR
    // although that is unset.
    const fs::path directory =
        zeph ? *zeph : fs::path(stateDirectory ? *stateDirectory : fs::path(kDefaultStateDirectory)) / "zeph";
    struct stat info {};
    const bool found = ::stat(directory.c_str(), &info) == 0;
    // errno is read right after the failed stat, before another call can overwrite it.
    const bool closed = !found && errno == EACCES;
    if (!found || !S_ISDIR(info.st_mode)) {
        check.Problem(name, directory.string(),
                      closed ? "ZEPH store (ECU identity) directory not reachable by this user (uid " +
                                   std::to_string(::geteuid()) + ")"
                             : std::string("ZEPH store (ECU identity) directory missing"));
        // One line for the directory is enough; without this return each identity file in it would
        // be reported as well.
        return;
    }
    const bool ecuKeyInTpm = check.Value(dornek::sec::crypto::kEcuTpmKeyVariable).has_value();
    for (const char* file : kIdentityFiles) {
        if (ecuKeyInTpm && std::string(file) == "ECU_BASE_CERT.key.pem") continue;  // the TPM holds it
        const fs::path path = directory / file;
        check.CheckReadableFile(name, path, path.string());
    }
}

void CheckBroker(Checker& check) {
    if (auto url = check.Value("OSKA_BROKER_URL")) {
        std::string error;
        const auto endpoint = zeo_connector::ParseBrokerUrl(*url, error);
        if (!endpoint) {
            check.Problem("OSKA_BROKER_URL", *url, error);
        } else if (endpoint->tls && !check.Value("OSKA_BROKER_CA_FILE")) {
            // The value is shown empty because the variable is unset; the problem is its absence.
            check.Problem("OSKA_BROKER_CA_FILE", "", "required by an mqtts:// broker URL");
        }
    }
    for (const char* name :
         {"OSKA_BROKER_CA_FILE", "OSKA_BROKER_CERT_FILE", "OSKA_BROKER_KEY_FILE", "OSKA_BROKER_CREDENTIALS_FILE"}) {
        check.ReadableFile(name);
    }
    // The rules between settings. A TPM key replaces the key file, so the two exclude each other,
    // and it still needs a certificate. Without a TPM key, certificate and key file come as a pair
    // or not at all.
    const bool brokerTpmKey = check.Value("OSKA_BROKER_TPM_KEY").has_value();
    if (brokerTpmKey && check.Value("OSKA_BROKER_KEY_FILE")) {
        check.Problem("OSKA_BROKER_TPM_KEY", *check.Value("OSKA_BROKER_TPM_KEY"),
                      "OSKA_BROKER_KEY_FILE names another key; set one of them");
    } else if (brokerTpmKey && !check.Value("OSKA_BROKER_CERT_FILE")) {
        check.Problem("OSKA_BROKER_TPM_KEY", *check.Value("OSKA_BROKER_TPM_KEY"), "needs OSKA_BROKER_CERT_FILE");
    } else if (!brokerTpmKey &&
               check.Value("OSKA_BROKER_CERT_FILE").has_value() != check.Value("OSKA_BROKER_KEY_FILE").has_value()) {
        // Exactly one of the two is set in this branch. The line names that one, which also
        // guarantees that the value dereferenced below exists.
        const bool certificate = check.Value("OSKA_BROKER_CERT_FILE").has_value();
        check.Problem(certificate ? "OSKA_BROKER_CERT_FILE" : "OSKA_BROKER_KEY_FILE",
                      *check.Value(certificate ? "OSKA_BROKER_CERT_FILE" : "OSKA_BROKER_KEY_FILE"),
                      certificate ? "needs OSKA_BROKER_KEY_FILE" : "needs OSKA_BROKER_CERT_FILE");
    }
    for (const char* name : {"OSKA_BROKER_KEY_FILE", "OSKA_BROKER_CREDENTIALS_FILE"}) {
        auto value = check.Value(name);
        struct stat info {};
        // Relative or missing files are skipped here, since ReadableFile has reported them. Only
        // the permission bits for others count: 0640 passes, 0644 leaves 4 and is refused. Group
        // access is left to the operator.
        if (value && fs::path(*value).is_absolute() && ::stat(value->c_str(), &info) == 0 &&
            (info.st_mode & S_IRWXO) != 0) {
            check.Problem(name, *value, "must not be accessible to others (chmod o-rwx)");
        }
    }
    // MQTT allows wildcards in subscription filters but not in the topic of a published message,
    // so a prefix with one could not serve for publishing.
    if (auto prefix = check.Value("OSKA_TOPIC_PREFIX"); prefix && prefix->find_first_of("+#") != std::string::npos) {
        check.Problem("OSKA_TOPIC_PREFIX", *prefix, "contains an MQTT wildcard (+ or #)");
    }
    // The upper bound is the largest value of MQTT's 16-bit keep-alive field.
    check.Number("OSKA_MQTT_KEEPALIVE_S", 5, 65535);
    check.Number("OSKA_MQTT_CONNECT_TIMEOUT_MS", 100, 600000);
    check.Number("OSKA_MQTT_MAX_PAYLOAD", 1, 256LL * 1024 * 1024);
    check.OneOf("OSKA_TRANSACTION_TYPE_ACTIVATED", {"true", "false"});
    check.OneOf("OSKA_TRANSACTION_TYPE_CONNECTION", {"NotAvailable", "Disconnected", "OnDemand", "Connected"});
}

// The keys a TPM holds: each named signing key is loaded and signs once, so that an absent, busy or
// locked-out TPM, or a handle without a key, stops the start before anything is written.
void CheckTpmKeys(Checker& check) {
    using namespace dornek::sec::crypto;
    const auto tcti = check.Value(kTpmTctiVariable);
    // Cleared when the interface itself is refused, so that the signing keys below are not tried
    // over it and the one cause gives one line.
    bool tctiUsable = true;
    if (tcti) {
        if (auto problem = TctiProblem(*tcti)) {
            check.Problem(kTpmTctiVariable, *tcti, *problem);
            tctiUsable = false;
        } else {
            // The tpm2 provider reads its transmission interface from its own variable when it
            // starts: handed over here, at the root, before any key is loaded.
            ::setenv("TPM2OPENSSL_TCTI", tcti->c_str(), 1);
        }
    }
    // The tests run from cheap to costly: the form of the reference, then the presence of an
    // interface, and the TPM itself only when both are in order.
    for (const char* name : {kEcuTpmKeyVariable, "OSKA_BROKER_TPM_KEY"}) {
        const auto key = check.Value(name);
        if (!key) continue;
        if (auto problem = KeyReferenceProblem(*key)) {
            check.Problem(name, *key, *problem);
        } else if (!tcti) {
            check.Problem(name, *key, std::string("needs ") + kTpmTctiVariable + " (e.g. device:/dev/tpmrm0)");
        } else if (!tctiUsable) {
            continue;
        } else if (auto unusable = TpmKeyProblem(TpmKeyLocation{*tcti, *key})) {
            check.Problem(name, *key, *unusable);
        }
    }
    // The trust store's TPM key only decrypts: it is loaded, and the wrapped key unwrapped once,
    // by the key-encryption key check that follows (CheckSettingFiles).
    if (const auto key = check.Value(kTrustStoreKeyTpmKeyVariable)) {
        // No key is loaded here, so a refused interface needs no case of its own; it already has
        // its line.
        if (auto problem = KeyReferenceProblem(*key)) {
            check.Problem(kTrustStoreKeyTpmKeyVariable, *key, *problem);
        } else if (!tcti) {
            check.Problem(kTrustStoreKeyTpmKeyVariable, *key,
                          std::string("needs ") + kTpmTctiVariable + " (e.g. device:/dev/tpmrm0)");
        }
    }
}

}  // namespace

EnvironmentLookup ProcessEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // Copied at once: the pointer from getenv may become invalid when the environment changes,
        // as it does in CheckTpmKeys.
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    };
}

std::vector<std::string> CheckConfiguration(const EnvironmentLookup& environment) {
    Checker check(environment);
    CheckStateAndIdentity(check);
    CheckBroker(check);
    CheckTpmKeys(check);
    // Files whose absence the service tolerates (it logs it and runs on defaults), but a
    // relative path is always a mistake.
    check.Path("OSKA_CLIENT_CONFIG");
    check.Path("OSKA_PHM_INI");
    // When the vehicle tries the backend again.
    check.OneOf("OSKA_RETRY_PACE", {"backoff", "fixed"});
    // The limits come from ServiceSettings.h: 20 to 86400 s, so "19" is refused.
    check.Number("OSKA_RETRY_CAP_S", kRetryCapMinimumS, kRetryCapMaximumS);
    check.Number("OSKA_BOUNDARY_SPREAD_S", 0, kBoundarySpreadMaximumS);
    check.OneOf("OSKA_AGREE_AHEAD", {"on", "off"});
    return check.Take();
}

}  // namespace oska::session_handler

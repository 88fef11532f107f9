/*
 * Generates a policy for mosquitto's dynamic security plugin that refuses publishing and
 * subscribing except on the listed topics. Both topic lists are joined into one JSON array, saved
 * in the work directory, and the returned configuration lines load the plugin with that file.
 */
#include "oska_test/BrokerAcl.h"

#include <stdexcept>

#include "oska_test/TempDir.h"

namespace oska_test {
namespace {

std::string PluginPath() {
    for (const char* candidate :
         {"/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
          "/usr/lib/aarch64-linux-gnu/mosquitto_dynamic_security.so", "/usr/lib/mosquitto_dynamic_security.so"}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    throw std::runtime_error("mosquitto_dynamic_security.so not found; run scripts/bootstrap");
}

// The topic goes into the JSON as it stands, so it must hold no quotes or backslashes.
std::string Acl(const std::string& type, const std::string& topic) {
    return R"({"acltype": ")" + type + R"(", "topic": ")" + topic + R"(", "priority": 0, "allow": true})";
}

}  // namespace

std::string RefusingAclConfig(const std::filesystem::path& workDir, const std::vector<std::string>& subscribeAllowed,
                              const std::vector<std::string>& publishAllowed) {
    std::string acls;
    // The comma goes in front of every entry but the first. As acls carries over into the second
    // loop, the two lists join correctly even when one is empty.
    for (const auto& topic : subscribeAllowed) acls += (acls.empty() ? "" : ",\n") + Acl("subscribePattern", topic);
    for (const auto& topic : publishAllowed) acls += (acls.empty() ? "" : ",\n") + Acl("publishClientSend", topic);
    const auto json = workDir / "dynamic-security.json";
    WriteFile(json, R"({
  "defaultACLAccess": {"publishClientSend": false, "publishClientReceive": true, "subscribe": false, "unsubscribe": true},
  "clients": [],
  "groups": [{"groupname": "anonymous", "roles": [{"rolename": "restricted"}]}],
  "roles": [{"rolename": "restricted", "acls": [)" +
                        acls + R"(]}],
  "anonymousGroup": "anonymous"
}
)");
    return "plugin " + PluginPath() + "\nplugin_opt_config_file " + json.string() + "\n";
}

}  // namespace oska_test

#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace oska_test {

// Broker configuration lines (for `MosquittoBroker::Options::extraConfig`) that make
// mosquitto refuse, for anonymous clients, every subscription and every publish outside
// the given topic filters: SUBACK 0x87 and PUBACK 0x87. mosquitto's acl_file only hides
// messages and grants the subscription anyway; its dynamic-security plugin refuses.
// Writes the plugin's JSON file into `workDir`.
std::string RefusingAclConfig(const std::filesystem::path& workDir, const std::vector<std::string>& subscribeAllowed,
                              const std::vector<std::string>& publishAllowed);

}  // namespace oska_test

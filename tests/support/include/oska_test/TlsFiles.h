#pragma once

#include <filesystem>
#include <string>

namespace oska_test {

// A CA and a server certificate for localhost and 127.0.0.1, made with the openssl tool in
// `dir`: <name>-ca.pem, <name>-ca.key, <name>-server.pem, <name>-server.key. False when the
// tool fails.
bool MakeTlsFiles(const std::filesystem::path& dir, const std::string& name);

}  // namespace oska_test

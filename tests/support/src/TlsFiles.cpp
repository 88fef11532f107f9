/*
 * Makes a short-lived certificate authority and a server certificate signed by it, by running one
 * openssl shell script.
 */
#include "oska_test/TlsFiles.h"

#include <cstdlib>

namespace oska_test {

bool MakeTlsFiles(const std::filesystem::path& dir, const std::string& name) {
    // The script changes into dir and then still uses paths that begin with it, so dir must be
    // absolute.
    const std::string d = dir.string() + "/" + name;
    const std::string script =
        "set -e; cd " + dir.string() +
        ";"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
        name + "-ca -keyout " + d + "-ca.key -out " + d +
        "-ca.pem;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
        d + "-server.key -out " + d +
        "-server.csr;"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " +
        d +
        "-ext.cnf;"
        "openssl x509 -req -in " +
        d + "-server.csr -CA " + d + "-ca.pem -CAkey " + d +
        "-ca.key -CAcreateserial -days 2 "
        "-extfile " +
        d + "-ext.cnf -out " + d + "-server.pem";
    // The subshell lets one redirection silence the whole script.
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace oska_test

/*
 * Runs a swtpm daemon in a temporary directory and drives it through shell commands, mostly
 * openssl with the tpm2 provider. The socket path in that directory ties the parts together: the
 * daemon listens there, and the commands that need the TPM are pointed to it. A failed start does
 * not throw but leaves the process id unset, so callers check for it before they use the TPM. File
 * names and subjects are put between single quotes in the commands and must not contain one.
 */
#include "oska_test/SoftwareTpm.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "oska_test/ChildProcess.h"
#include "oska_test/Command.h"

namespace oska_test {
namespace {

constexpr const char* kProviderModule = "ossl-modules/tpm2.so";

bool ProviderInstalled() {
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/", "/usr/lib/"}) {
        if (std::filesystem::exists(std::filesystem::path(lib) / kProviderModule)) return true;
    }
    return false;
}

// Ended: no such process, or one that only waits to be reaped by whoever adopted it.
bool Gone(pid_t pid) {
    // Signal 0 delivers nothing and just tests whether the process exists.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the process name, which stands in parentheses and may itself
    // contain one, hence the search from the end. In "42 (swtpm) Z 1" the last ')' is at 9 and the
    // state at 11.
    const auto end = stat.rfind(')');
    return end == std::string::npos || (end + 2 < stat.size() && stat[end + 2] == 'Z');
}

}  // namespace

std::string SoftwareTpm::Unavailable() {
    if (!RunCommand("command -v swtpm >/dev/null 2>&1"))
        return "swtpm is not installed (scripts/bootstrap installs it)";
    if (!ProviderInstalled()) return "the tpm2 OpenSSL provider is not installed (package tpm2-openssl)";
    return {};
}

SoftwareTpm::SoftwareTpm() {
    const std::string socket = (dir_ / "tpm.sock").string();
    std::filesystem::create_directory(dir_ / "state");
    // --daemon: swtpm returns once its sockets listen, so nothing has to be waited for; the
    // control socket is where the swtpm transmission interface expects it, beside the socket.
    ChildProcess setup({"/usr/bin/swtpm",
                        {"socket", "--tpm2", "--server", "type=unixio,path=" + socket, "--ctrl",
                         "type=unixio,path=" + socket + ".ctrl", "--tpmstate", "dir=" + (dir_ / "state").string(),
                         "--flags", "startup-clear", "--daemon", "--pid", "file=" + (dir_ / "swtpm.pid").string()},
                        {},
                        dir_ / "swtpm.log"});
    // With --daemon the started process exits once the detached one is up, so exit code 0 means
    // ready, and the process to kill later is the one in the pid file.
    if (setup.WaitExitCode(std::chrono::seconds(30)) != 0) return;
    const std::string pid = ReadFile(dir_ / "swtpm.pid");
    // Text that is not a number gives 0, which counts as not started and keeps the destructor from
    // calling kill with 0, which would signal the test's own process group.
    pid_ = static_cast<pid_t>(std::atol(pid.c_str()));
}

SoftwareTpm::~SoftwareTpm() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Not our child (swtpm detached itself): wait until it is gone before the state goes.
        WaitUntil([this] { return Gone(pid_); }, std::chrono::seconds(10));
    }
}

// Must name the same socket file that the constructor passes to swtpm.
std::string SoftwareTpm::Tcti() const { return "swtpm:path=" + (dir_ / "tpm.sock").string(); }

bool SoftwareTpm::MakeKey(const std::filesystem::path& keyFile) const {
    // The environment prefix reaches just the openssl command; chmod after the && does not need
    // it.
    return RunCommand(ShellEnvironment() +
                      "openssl genpkey -provider tpm2 -provider default -algorithm EC -pkeyopt group:P-256 -out '" +
                      keyFile.string() + "' 2>/dev/null && chmod 600 '" + keyFile.string() + "'")
        .has_value();
}

bool SoftwareTpm::MakeRsaKey(const std::filesystem::path& keyFile) const {
    return RunCommand(ShellEnvironment() +
                      "openssl genpkey -provider tpm2 -provider default -algorithm RSA -pkeyopt bits:2048 -out '" +
                      keyFile.string() + "' 2>/dev/null && chmod 600 '" + keyFile.string() + "'")
        .has_value();
}

bool SoftwareTpm::Wrap(const std::filesystem::path& keyFile, const std::filesystem::path& plainFile,
                       const std::filesystem::path& wrappedFile) const {
    // Both intermediate files stay beside the wrapped file.
    const std::string pub = wrappedFile.string() + ".pub.pem";
    const std::string cipher = wrappedFile.string() + ".bin";
    // The subshell confines the umask, which makes newly created files 0600. Only the first
    // openssl needs the TPM, to export the public half; encrypting works with that file alone.
    // With PKCS#1 v1.5 padding a 2048-bit key takes at most 256 - 11 = 245 bytes, so a longer
    // plain file fails.
    return RunCommand("(umask 077 && " + ShellEnvironment() + "openssl pkey -provider tpm2 -provider default -in '" +
                      keyFile.string() + "' -pubout -out '" + pub + "' && openssl pkeyutl -encrypt -pubin -inkey '" +
                      pub + "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + plainFile.string() + "' -out '" + cipher +
                      "' && { echo '-----BEGIN OSKA WRAPPED TRUST STORE KEY-----' && openssl base64 -in '" + cipher +
                      "' && echo '-----END OSKA WRAPPED TRUST STORE KEY-----'; } > '" + wrappedFile.string() +
                      "') 2>/dev/null")
        .has_value();
}

bool SoftwareTpm::IssueCertificate(const std::filesystem::path& keyFile, const std::string& subject,
                                   const std::filesystem::path& caCert, const std::filesystem::path& caKey,
                                   const std::filesystem::path& certificate) const {
    const std::string request = certificate.string() + ".csr";
    // The request is signed inside the TPM, so its command needs the tpm2 provider. The CA key is
    // an ordinary file, so the second command runs without the provider or the prefix. The
    // certificate is valid for 2 days, and -CAcreateserial makes a serial number file if the CA
    // has none.
    return RunCommand(ShellEnvironment() + "openssl req -provider tpm2 -provider default -new -key '" +
                      keyFile.string() + "' -subj '" + subject + "' -out '" + request +
                      "' 2>/dev/null && openssl x509 -req -in '" + request + "' -CA '" + caCert.string() +
                      "' -CAkey '" + caKey.string() + "' -CAcreateserial -days 2 -sha256 -out '" +
                      certificate.string() + "' 2>/dev/null")
        .has_value();
}

// Allows one failure, creates a parent key with a password, then uses it with a wrong one. The "!"
// lets the chain go on only if that attempt is refused. The last command asks the TPM itself for
// its lockout state, so true rests on the state reached and not just on the steps before it.
bool SoftwareTpm::ForceLockout() const {
    const std::string tcti = " -T '" + Tcti() + "' ";
    const std::string work = dir_.Path().string();
    // One wrong password for a key's parent uses up the single allowed failure.
    const std::string commands = "tpm2_dictionarylockout" + tcti + "-s -n 1 -t 600 -l 600 && tpm2_createprimary" +
                                 tcti + "-Q -C o -G ecc -c " + work + "/lock.ctx -p right && ! tpm2_create" + tcti +
                                 "-Q -C " + work + "/lock.ctx -P wrong -G ecc -u " + work + "/lock.pub -r " + work +
                                 "/lock.priv && tpm2_flushcontext" + tcti + "-t && tpm2_getcap" + tcti +
                                 "properties-variable | grep -q 'inLockout: *1'";
    // The parentheses make the redirection cover the whole chain, including the error output of
    // the attempt that is meant to fail.
    return RunCommand("(" + commands + ") >/dev/null 2>&1").has_value();
}

}  // namespace oska_test

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

#include "oska_test/TempDir.h"

namespace oska_test {

// A real TPM 2.0 for one test: swtpm on a private Unix socket with its own state directory,
// started (TPM2_Startup done) before the constructor returns and killed by its process id on
// destruction. The tpm2 provider of OpenSSL reaches it through `Tcti()`.
//
// swtpm serves one connection at a time: a process that loaded one of its keys holds it until
// it exits, so run the openssl tool against it before the test itself loads a key.
class SoftwareTpm {
public:
    // Why no software TPM can run here (swtpm or the tpm2 provider missing); empty when one can.
    static std::string Unavailable();

    SoftwareTpm();
    ~SoftwareTpm();
    SoftwareTpm(const SoftwareTpm&) = delete;
    SoftwareTpm& operator=(const SoftwareTpm&) = delete;

    // "swtpm:path=<socket>": OSKA_TPM_TCTI and TPM2OPENSSL_TCTI for it.
    std::string Tcti() const;
    bool Started() const { return pid_ > 0; }
    // The environment prefix for a shell command that uses its tpm2 provider.
    std::string ShellEnvironment() const { return "TPM2OPENSSL_TCTI='" + Tcti() + "' "; }
    // Makes a P-256 key inside the TPM and writes its TSS2 key file; true on success.
    bool MakeKey(const std::filesystem::path& keyFile) const;
    // Makes a 2048-bit RSA key inside the TPM and writes its TSS2 key file; true on success.
    bool MakeRsaKey(const std::filesystem::path& keyFile) const;
    // Writes `wrappedFile` (0600) as the service reads a wrapped trust store key: the bytes
    // of `plainFile` encrypted under the public half of the TPM's RSA key `keyFile`, as an
    // "OSKA WRAPPED TRUST STORE KEY" PEM block. True on success.
    bool Wrap(const std::filesystem::path& keyFile, const std::filesystem::path& plainFile,
              const std::filesystem::path& wrappedFile) const;
    // Issues a certificate for the TPM key `keyFile` with `subject`, signed by a file CA.
    bool IssueCertificate(const std::filesystem::path& keyFile, const std::string& subject,
                          const std::filesystem::path& caCert, const std::filesystem::path& caKey,
                          const std::filesystem::path& certificate) const;

    // Puts the TPM into dictionary-attack lockout (one failed authorisation allowed, ten
    // minutes to recover): every key without the noDA attribute is then refused. True on
    // success.
    bool ForceLockout() const;

private:
    TempDir dir_{"oska-swtpm"};
    pid_t pid_ = -1;
};

}  // namespace oska_test

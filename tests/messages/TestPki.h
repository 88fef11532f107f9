#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "oska_test/TempDir.h"

namespace oska_messages_test {

// A private key and its PEM chain (the key's own certificate first).
struct Credentials {
    std::filesystem::path key;
    std::filesystem::path chain;
};

// The provisioned test PKI of the build (read only here), plus certificates
// that the tool does not make (expired, foreign root, without agent usage).
class TestPki {
public:
    static const TestPki& Shared();

    std::filesystem::path RootCert() const { return out_ / "ca" / "root.cert.pem"; }
    std::filesystem::path ZephDir() const { return out_ / "zeph"; }
    Credentials Agent() const { return {out_ / "backend" / "agent.key.pem", out_ / "backend" / "agent.chain.pem"}; }
    // Chains to the root, but lacks the backend-agent usage.
    Credentials PlainAgent() const {
        return {out_ / "backend" / "plain-agent.key.pem", out_ / "backend" / "plain-agent.chain.pem"};
    }
    Credentials Ecu() const { return {ZephDir() / "ECU_BASE_CERT.key.pem", ZephDir() / "ECU_BASE_CERT.chain.pem"}; }
    // An agent certificate of the backend CA whose validity ended yesterday.
    Credentials ExpiredAgent() const { return expiredAgent_; }
    // An agent certificate (with the agent usage) under a root of its own.
    Credentials ForeignAgent() const { return foreignAgent_; }
    std::filesystem::path ForeignRootCert() const { return foreignRoot_; }
    // The backend issuing CA certificate and key (to issue CRLs in tests).
    Credentials BackendCa() const { return {out_ / "ca" / "backend-ca.key.pem", out_ / "ca" / "backend-ca.cert.pem"}; }
    Credentials RootCa() const { return {out_ / "ca" / "root.key.pem", RootCert()}; }
    std::string Vin() const { return "OSKATEST000000001"; }
    std::string Address() const { return "1010"; }

    // A ZEPH directory whose "ECU_BASE_CERT" is `credentials` (for the backend's signer).
    void WriteZephDir(const std::filesystem::path& dir, const Credentials& credentials) const;

    // A container of `payload` with this signingTime, signed with `signer` through the
    // signed-container library, as a backend on that library (the simulator) signs it.
    // `scratch` takes the signer's ZEPH and state folders.
    std::vector<unsigned char> Sign(const Credentials& signer, const std::vector<unsigned char>& payload,
                                    std::int64_t signingTime, const std::filesystem::path& scratch) const;

private:
    TestPki();
    oska_test::TempDir dir_{"oska-msgs-pki"};
    std::filesystem::path out_;
    Credentials expiredAgent_;
    Credentials foreignAgent_;
    std::filesystem::path foreignRoot_;
};

// A CRL (DER) signed by the key of `ca`, naming the first certificate of its chain file as
// issuer, listing the first certificate of each file in `revoked` and `otherEntries` further
// serial numbers of nobody's (8 bytes each, as a long real list has), with thisUpdate and
// nextUpdate at these offsets from now. 100,000 entries give about 3.7 MB of PEM.
std::vector<unsigned char> MakeCrl(const Credentials& ca, const std::vector<std::filesystem::path>& revoked,
                                   std::chrono::seconds thisUpdate, std::chrono::seconds nextUpdate,
                                   std::size_t otherEntries = 0);
// The PEM text of a DER CRL.
std::string CrlPem(const std::vector<unsigned char>& der);
// Installs a CRL in a ZEPH directory as operators do (written beside it, then renamed): PEM
// when `name` ends in ".pem", DER otherwise.
void InstallCrl(const std::filesystem::path& zephDir, const std::string& name, const std::vector<unsigned char>& der);

// Runs `openssl` with the arguments; returns its exit code (output goes to `log`).
int RunOpenssl(const std::vector<std::string>& args, const std::filesystem::path& log);

std::vector<unsigned char> ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

}  // namespace oska_messages_test

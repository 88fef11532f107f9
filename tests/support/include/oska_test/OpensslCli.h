#pragma once

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "oska_test/Command.h"
#include "oska_test/TempDir.h"

// Independent answers from the openssl command line, for interoperability tests of the
// crypto profile (X25519, KBKDF counter mode with HMAC-SHA256, HMAC-SHA256).
namespace oska_test::openssl_cli {

// The hexadecimal digits of a command's output, lower case.
inline std::string HexDigits(const std::string& output) {
    std::string hex;
    for (char c : output) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return hex;
}

// KBKDF in counter mode with HMAC-SHA256, 32 bytes, salt = label, info = context.
inline std::string Kbkdf(const std::string& keyHex, const std::string& label, const std::string& context) {
    return HexDigits(RunCommand("openssl kdf -keylen 32 -kdfopt mode:counter -kdfopt mac:HMAC -kdfopt digest:SHA256"
                                " -kdfopt hexkey:" +
                                keyHex + " -kdfopt salt:" + label + " -kdfopt info:" + context + " KBKDF")
                         .value_or(""));
}

// HMAC-SHA256 of a text without quotes or backslashes.
inline std::string Hmac(const std::string& keyHex, const std::string& text) {
    return HexDigits(RunCommand("printf '%s' '" + text + "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + keyHex +
                                " -r | cut -d' ' -f1")
                         .value_or(""));
}

// An X25519 key pair that lives only in files used by the command line.
class X25519Peer {
public:
    explicit X25519Peer(const std::filesystem::path& directory) : directory_(directory) {
        RunCommand("openssl genpkey -algorithm X25519 -out " + Pem());
        publicKey_ = FromHex(HexDigits(
            RunCommand("openssl pkey -in " + Pem() + " -pubout -outform DER | tail -c 32 | od -An -tx1").value_or("")));
    }

    // Raw 32-byte public key (empty when openssl failed).
    const std::vector<unsigned char>& PublicKey() const { return publicKey_; }

    // X25519(own private key, their raw public key) in hexadecimal.
    std::string Derive(const std::vector<unsigned char>& theirPublicKey) const {
        const auto spki = FromHex("302a300506032b656e032100" + ToHex(theirPublicKey));
        const auto der = (directory_ / "their-public.der").string();
        WriteFile(der, std::string(spki.begin(), spki.end()));
        return HexDigits(
            RunCommand("openssl pkeyutl -derive -inkey " + Pem() + " -peerkey " + der + " -peerform DER | od -An -tx1")
                .value_or(""));
    }

private:
    std::string Pem() const { return (directory_ / "peer.pem").string(); }

    std::filesystem::path directory_;
    std::vector<unsigned char> publicKey_;
};

}  // namespace oska_test::openssl_cli

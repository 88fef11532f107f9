#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_ports/SessionCryptoIf.h"
#include "oska_test/LogCapture.h"
#include "oska_test/TempDir.h"

namespace oska::session_handler::testing {

// The identity of oska_test::ProvisionedPki::Default().
inline constexpr const char* kVin = "OSKATEST000000001";
inline constexpr const char* kAddress = "1010";

// A fresh state directory per test (the real SQLite trust store "OSKA"), the ZEPH store of
// the build's provisioned test PKI (read only), and the session cryptography under test.
class SessionCryptoFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // The trust store "OSKA" as the library sees it (created when missing).
    std::shared_ptr<dornek::sec::crypto::ITrustStore> Store() const;
    bool StoreExists() const;
    void PutKey(const std::string& name, const std::vector<unsigned char>& key) const;
    bool HasKey(const std::string& name) const;
    // Stores an SMS for the master session (32 bytes derived from the id) and its record.
    void PutSms(unsigned int masterSessionId, bool confirmed) const;
    static std::vector<unsigned char> SmsBytes(unsigned int masterSessionId);

    oska_test::TempDir dir_{"session-crypto"};
    std::unique_ptr<oska_test::LogCapture> log_;
    std::shared_ptr<SessionCryptoIf> sut_;
};

}  // namespace oska::session_handler::testing

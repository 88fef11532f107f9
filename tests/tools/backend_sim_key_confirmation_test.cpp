/*
 * Checks that the backend simulator's in-memory key agreement, MAC key derivation and tags match
 * what the crypto library computes inside a trust store. One test compares against recorded
 * vectors, one runs a full agreement with a store playing the vehicle, and one feeds in unusable
 * peer keys. Keys flow from AgreeX25519 through DeriveMacKey to ComputeMacTag, and
 * StoreSessionKeys puts the same keys into a backend store for the overload that signs there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyConfirmation.h"
#include "X25519Agreement.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_test/Command.h"
#include "oska_test/JournalCommits.h"
#include "oska_test/TempDir.h"
#include "oska_test/TrustStoreContents.h"

namespace backend_sim {
namespace {

namespace crypto = dornek::sec::crypto;
using oska_test::FromHex;
using oska_test::ToHex;

// Recorded vectors of the MAC key of master session 118 and its DH2 tag (the trust store
// documentation and the crypto library's known-answer test list them).
const std::string kSharedSecret = "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47";
const std::string kMacKey118 = "c41074f5ab5bca2d02af40e38b472b6e3e2eaf874802774fccc4b18d75372ada";
const std::string kDh2Tag = "27ab7e23ecb53c00b754a075c780d53af608f5edfba5f4e51a848d101cc91034";
// Goes into the MAC data, as does kHost: changing either changes the tag, and kDh2Tag would no
// longer match.
const VehicleIdentity kVehicle{"OSKATEST000000001", "1010"};
constexpr const char* kHost = "broker.example.com";

std::vector<unsigned char> Vector(const crypto::CryptoBuffer& bytes) { return {bytes.begin(), bytes.end()}; }

std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The backend's in-memory keys against the vehicle's side: a trust store of the crypto
// library that makes its one-time pair, agrees and derives the MAC key itself.
class BackendKeyConfirmation_test : public ::testing::Test {
protected:
    std::shared_ptr<crypto::ITrustStore> OpenStore(const std::string& id) {
        return provider_->createTrustStoreManager().takeObject()->createTrustStore(id).takeObject();
    }
    std::filesystem::path StorePath(const std::string& id) const {
        return dir_ / ("state/truststore-" + id + ".sqlite");
    }

    // Must stay above provider_: its initializer uses the path, and reverse destruction drops the
    // provider before the directory is removed.
    oska_test::TempDir dir_{"backend-key-confirmation"};
    std::shared_ptr<crypto::ICryptoServiceProvider> provider_ =
        crypto::initCryptoLib(crypto::CryptoSettings{dir_ / "state", {}, {}, dir_ / "zeph"}).takeObject();
};

TEST_F(BackendKeyConfirmation_test, InMemoryMacKeyAndTagReproduceTheRecordedVectors) {
    const auto macKey = DeriveMacKey(FromHex(kSharedSecret), 118);
    EXPECT_EQ(ToHex(Vector(macKey)), kMacKey118);
    EXPECT_EQ(ToHex(ComputeMacTag(macKey, MacData(DhMessage::eDh2, kHost, kVehicle, 118))), kDh2Tag);
}

TEST_F(BackendKeyConfirmation_test, InMemoryAgreementGivesTheTagsOfTheVehiclesTrustStore) {
    constexpr std::uint32_t kMsid = 4711;
    auto vehicleStore = OpenStore("VEHICLE");
    auto vehicle = provider_->createSessionSecret(vehicleStore).takeObject();
    ASSERT_EQ(vehicle->generateOneTimeKeyPair("sms", crypto::kKeyPairTypeX25519), crypto::CryptoResultCode::kSuccess);
    std::string error;
    const auto agreed = AgreeX25519(vehicle->getOneTimePublicKey().takeObject(), error);
    ASSERT_TRUE(agreed) << error;
    // Each side combines its own private key with the other's public key, so both should arrive at
    // the same secret.
    auto vehicleSms = vehicle->generateSharedSessionSecret(agreed->ownPublicKey);
    ASSERT_FALSE(vehicleSms.isError()) << vehicleSms.getError().message;
    auto vehicleMacKey = vehicleStore->makeKeyId("mac").takeObject();
    // The vehicle's store derives 32 bytes from the secret, the text "4711" and the label "MAC";
    // DeriveMacKey below must reach the same key from the number 4711.
    ASSERT_EQ(vehicleStore->deriveSessionKey(*vehicleSms.getObject(), *vehicleMacKey, 32, Bytes(std::to_string(kMsid)),
                                             Bytes("MAC")),
              crypto::CryptoResultCode::kSuccess);
    auto vehicleMac =
        provider_->createMessageAuthenticationCode(crypto::kMacTypeHmacSha256, vehicleMacKey).takeObject();

    const auto macKey = DeriveMacKey(agreed->sharedSecret, kMsid);
    auto backendStore = OpenStore("BACKEND");
    // Taken after the store is opened, so commits made by its creation do not count; the
    // difference of 1 shows that both keys were written in one commit.
    const int commitsBefore = oska_test::JournalCommits(StorePath("BACKEND"));
    ASSERT_TRUE(StoreSessionKeys(*backendStore, "V_sms_4711", agreed->sharedSecret, "V_mac_4711", macKey));
    EXPECT_EQ(oska_test::JournalCommits(StorePath("BACKEND")) - commitsBefore, 1);
    EXPECT_EQ(oska_test::TrustStoreItems(*backendStore),
              (std::set<std::string>{"key V_mac_4711", "key V_sms_4711"}));  // no one-time key pair

    for (const auto message : {DhMessage::eDh1, DhMessage::eDh2, DhMessage::eDh3}) {
        const auto data = MacData(message, kHost, kVehicle, kMsid);
        const auto vehicleTag = vehicleMac->sign(Bytes(data)).takeObject();
        EXPECT_EQ(ToHex(ComputeMacTag(macKey, data)), ToHex(vehicleTag));
        EXPECT_EQ(ToHex(ComputeMacTag(*provider_, *backendStore, "V_mac_4711", data)), ToHex(vehicleTag));
    }
    // An id that was not stored yields an empty tag, not one made with another key.
    EXPECT_TRUE(ComputeMacTag(*provider_, *backendStore, "V_mac_4712", "KEYCONF-D3").empty());
}

TEST_F(BackendKeyConfirmation_test, UnusablePeerKeysAreRefused) {
    struct Case {
        const char* name;
        std::vector<unsigned char> key;
    };
    // X25519 public keys have 32 bytes, so 31 and 33 test both sides of the length check.
    const Case cases[] = {
        {"empty", {}},
        {"31 bytes", std::vector<unsigned char>(31, 9)},
        {"33 bytes", std::vector<unsigned char>(33, 9)},
        {"low-order point (all-zero secret)", std::vector<unsigned char>(32, 0)},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(AgreeX25519(c.key, error)) << c.name;
        // A refusal must also leave a reason in error, not just return nothing.
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

}  // namespace
}  // namespace backend_sim

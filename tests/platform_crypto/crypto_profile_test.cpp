/*
 * Checks X25519 agreement, key derivation and HMAC against fixed vectors and against the openssl
 * command line, then the refusal of bad input and the constant-time comparison. The vectors form a
 * chain: the shared secret yields the MAC key, and that key yields the tag over the DH2 text. The
 * first test runs the chain on the bare primitives, the second through the provider, trust store
 * and session secret, where keys are addressed by id. That path has a fixed order: make a one-time
 * pair, combine it with the peer's key, derive the session key, then compute the MAC.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "CryptoPrimitives.h"
#include "dornek/sec/crypto/ConstantTime.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_test/Command.h"
#include "oska_test/OpensslCli.h"
#include "oska_test/TempDir.h"

namespace dornek::sec::crypto {
namespace {

using oska_test::FromHex;
using oska_test::RunCommand;
using oska_test::ToHex;
namespace cli = oska_test::openssl_cli;

// RFC 7748, section 6.1.
const std::string kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const std::string kSharedSecret = "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47";
// The profile's MAC key of master session 118 and the DH2 tag, as recorded in the
// trust store documentation.
const std::string kMacKey118 = "c41074f5ab5bca2d02af40e38b472b6e3e2eaf874802774fccc4b18d75372ada";
const std::string kDh2Tag = "27ab7e23ecb53c00b754a075c780d53af608f5edfba5f4e51a848d101cc91034";
// Belongs to kDh2Tag and kMacKey118: a change to any one of the three breaks the checks that
// combine them.
const std::string kDh2MacData = "KEYCONF-D2broker.example.comOSKATEST000000001_1010118";

std::string HexOf(const std::string& text) { return ToHex(std::vector<unsigned char>(text.begin(), text.end())); }

TEST(CryptoProfileTest, PrimitivesReproduceTheRecordedVectors) {
    // With and without the own public key at hand.
    for (const std::string& ownPublic : {std::string(), kAlicePublic}) {
        const auto secret =
            primitives::DeriveX25519Secret(FromHex(kAlicePrivate), FromHex(kBobPublic), FromHex(ownPublic));
        ASSERT_FALSE(secret.isError()) << secret.getError().message;
        EXPECT_EQ(ToHex({secret.getObject().begin(), secret.getObject().end()}), kSharedSecret);
    }

    // 32 bytes are exactly one HMAC-SHA256 output, so the derivation takes a single round and can
    // be compared with the one block written out below.
    const auto macKey = primitives::DeriveKbkdfHmacSha256(FromHex(kSharedSecret), primitives::AsBytes("MAC"),
                                                          primitives::AsBytes("118"), 32);
    EXPECT_EQ(ToHex({macKey.getObject().begin(), macKey.getObject().end()}), kMacKey118);
    // Counter mode written out: HMAC(key, 00000001 || "MAC" || 00 || "118" || 00000100).
    const auto oneBlock = primitives::HmacSha256(FromHex(kSharedSecret),
                                                 FromHex("00000001" + HexOf("MAC") + "00" + HexOf("118") + "00000100"));
    EXPECT_EQ(ToHex(oneBlock.getObject()), kMacKey118);

    EXPECT_EQ(ToHex(primitives::HmacSha256(FromHex(kMacKey118), primitives::AsBytes(kDh2MacData)).getObject()),
              kDh2Tag);
}

TEST(CryptoProfileTest, LibraryResultsMatchTheOpensslCommandLine) {
    oska_test::TempDir dir("crypto-profile");
    // State and ZEPH folders lie in the test's own temporary directory, so runs share no stored
    // keys.
    auto provider = initCryptoLib(CryptoSettings{dir / "state", {}, {}, dir / "zeph"}).takeObject();
    auto store = provider->createTrustStoreManager().takeObject()->createTrustStore("OSKA").takeObject();
    auto exchange = provider->createSessionSecret(store).takeObject();
    ASSERT_EQ(exchange->generateOneTimeKeyPair("shared_secret_118", kKeyPairTypeX25519), CryptoResultCode::kSuccess);
    const auto ownPublic = exchange->getOneTimePublicKey().takeObject();
    ASSERT_EQ(ownPublic.size(), 32u);

    // The peer: a key made and used by the openssl command line alone.
    cli::X25519Peer peer(dir.Path());
    const auto& peerPublic = peer.PublicKey();
    ASSERT_EQ(peerPublic.size(), 32u);
    const auto cliSecret = peer.Derive(ownPublic);
    // The command-line helpers return hex text, so 32 bytes show up as 64 characters.
    ASSERT_EQ(cliSecret.size(), 64u);

    // The result is the id of the secret in the store, not the secret itself, so the later steps
    // work through that id.
    auto smsId = exchange->generateSharedSessionSecret(peerPublic);
    ASSERT_FALSE(smsId.isError()) << smsId.getError().message;
    auto macKeyId = store->makeKeyId("session_118_0_Mac").takeObject();
    // The context "118" comes before the label "MAC" here, the reverse of the primitive's argument
    // order. Swapping them would give another key and fail the tag comparison below.
    ASSERT_EQ(store->deriveSessionKey(*smsId.getObject(), *macKeyId, 32, primitives::AsBytes("118"),
                                      primitives::AsBytes("MAC")),
              CryptoResultCode::kSuccess);
    const auto tag = provider->createMessageAuthenticationCode(kMacTypeHmacSha256, macKeyId)
                         .takeObject()
                         ->sign(primitives::AsBytes(kDh2MacData));

    const auto cliMacKey = cli::Kbkdf(cliSecret, "MAC", "118");
    ASSERT_EQ(cliMacKey.size(), 64u);
    // The two sides share only public keys and the input texts, so equal tags confirm agreement,
    // derivation and MAC in one comparison.
    EXPECT_EQ(ToHex(tag.getObject()), cli::Hmac(cliMacKey, kDh2MacData));
    // Runs the command-line helpers on the recorded vectors too, so that a mistake common to both
    // sides above would still be noticed.
    EXPECT_EQ(cli::Kbkdf(kSharedSecret, "MAC", "118"), kMacKey118);
    EXPECT_EQ(cli::Hmac(kMacKey118, kDh2MacData), kDh2Tag);

    // The one-time private key is gone once the secret exists.
    EXPECT_EQ(store->removeKeyPair(*smsId.getObject()), CryptoResultCode::kNotFound);
    EXPECT_EQ(store->isKeyPresent(*smsId.getObject()), CryptoResultCode::kSuccess);
}

TEST(CryptoProfileTest, MalformedPeerKeysAndUnknownTypesAreRefused) {
    oska_test::TempDir dir("crypto-profile");
    auto provider = initCryptoLib(CryptoSettings{dir / "state", {}, {}, dir / "zeph"}).takeObject();
    auto store = provider->createTrustStoreManager().takeObject()->createTrustStore("OSKA").takeObject();
    auto exchange = provider->createSessionSecret(store).takeObject();
    // Without a generated pair there is neither a public key to hand out nor a private key to
    // combine, which is a state error even though the peer key is valid.
    EXPECT_EQ(exchange->getOneTimePublicKey().getCode(), CryptoResultCode::kInvalidState);
    EXPECT_EQ(exchange->generateSharedSessionSecret(FromHex(kBobPublic)).getCode(), CryptoResultCode::kInvalidState);
    EXPECT_EQ(exchange->generateOneTimeKeyPair("pair", 1), CryptoResultCode::kNotSupported);
    ASSERT_EQ(exchange->generateOneTimeKeyPair("pair", kKeyPairTypeX25519), CryptoResultCode::kSuccess);

    // One byte short of the 32 that an X25519 key has.
    const std::vector<unsigned char> shortKey(31, 9);
    const std::vector<unsigned char> lowOrderPoint(32, 0);  // yields the all-zero secret
    EXPECT_EQ(exchange->generateSharedSessionSecret(shortKey).getCode(), CryptoResultCode::kInvalidArgument);
    // Getting kInvalidArgument again, and not kInvalidState, shows that the refusal before it left
    // the pair in place.
    EXPECT_EQ(exchange->generateSharedSessionSecret(lowOrderPoint).getCode(), CryptoResultCode::kInvalidArgument);
    auto pairId = store->makeKeyId("pair").takeObject();
    // No secret may be stored under the pair's id after a refused exchange.
    EXPECT_EQ(store->isKeyPresent(*pairId), CryptoResultCode::kNotFound);

    ASSERT_EQ(store->storeSymmetricKey(*pairId, FromHex(kMacKey118)), CryptoResultCode::kSuccess);
    EXPECT_EQ(provider->createMessageAuthenticationCode(3, pairId).getCode(), CryptoResultCode::kNotSupported);
    auto mac = provider->createMessageAuthenticationCode(kMacTypeHmacSha256, pairId).takeObject();
    EXPECT_EQ(mac->verify(primitives::AsBytes(kDh2MacData), FromHex(kDh2Tag)), CryptoResultCode::kSuccess);
    auto wrongTag = FromHex(kDh2Tag);
    // Flips the lowest bit of the last byte, so a comparison that stopped early would accept the
    // tag.
    wrongTag[31] ^= 1;
    EXPECT_EQ(mac->verify(primitives::AsBytes(kDh2MacData), wrongTag), CryptoResultCode::kVerificationFailed);
    EXPECT_EQ(store->deriveSessionKey(*pairId, *pairId, 8, {}, {}), CryptoResultCode::kInvalidArgument);
}

TEST(EqualInConstantTime, ComparesEveryByteWhereverTheRangesDiffer) {
    const std::string tag = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        std::string other;
        bool equal;
    };
    // Each case flips bytes of a copy in place: g++ 12 at -O3 (the AArch64 Release build)
    // warns falsely on a string built with operator+ from a substring (-Wstringop-overflow).
    const auto withByte = [&tag](std::size_t at, char value) {
        std::string other = tag;
        other[at] = value;
        return other;
    };
    // The high-bit case turns '0' (0x30) into 0xb0, which a comparison of only the low seven bits
    // would take as equal.
    const Case cases[] = {
        {"same bytes", tag, true},
        {"first byte differs", withByte(0, 'X'), false},
        {"last byte differs", withByte(tag.size() - 1, 'X'), false},
        {"differs only in the high bit", withByte(0, static_cast<char>(tag[0] | 0x80)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualInConstantTime(tag.data(), c.other.data(), tag.size()), c.equal) << c.name;
    }
    // The second range is shorter than the tag, which is fine only because a length of 0 reads
    // neither.
    EXPECT_TRUE(EqualInConstantTime(tag.data(), "other", 0));  // nothing to compare
}

}  // namespace
}  // namespace dornek::sec::crypto

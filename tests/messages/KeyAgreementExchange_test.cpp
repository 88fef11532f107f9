// The message factory with the real session cryptography, SQLite trust store, ZEPH store of
// a provisioned test PKI and signed containers, against a backend written here from the
// documented profile (X25519, KBKDF, HMAC-SHA256, CMS through the openssl command line).
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <functional>

#include "TestPki.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1.pb.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1.pb.h"
#include "XOLA_CT_E2EKeyAndCapabilityAgreementDH2_v1.pb.h"
#include "messages/FndKapsaCodec.h"
#include "messages/MessageFactory.h"
#include "oska_test/Command.h"
#include "oska_test/LogCapture.h"
#include "oska_test/TempDir.h"
#include "oska_test/TestCryptoSettings.h"
#include "oska_test/TrustStoreContents.h"
#include "session_crypto/SessionCrypto.h"

namespace oska_messages_test {
namespace {

using namespace std::chrono_literals;
using oska::session_handler::MessageFactoryIf;
using oska::session_handler::OskaReturnCodes;
using oska::session_handler::SessionCryptoIf;
using oska::session_handler::TimeStamp;
using Bytes = std::vector<unsigned char>;
using Dh1 = domain::backend::proto::XOLACOE2EKeyAndCapabilityAgreementDH1V1;
using Dh2 = domain::backend::proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1;
using Dh3 = domain::backend::proto::XOLACOE2EKeyAndCapabilityAgreementDH3V1;
namespace crypto = dornek::sec::crypto;

// The host name is part of the data under the MAC tags, so the vehicle and the backend helpers
// must use the same one or no tag matches.
const std::string kHost = "mqtt.backend.example";

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
TimeStamp Now() { return TimeStamp(TimeStamp::TimePoint(std::chrono::system_clock::now().time_since_epoch())); }
// Whole seconds as nanoseconds. The product fits 64 bits up to about 9.2 billion seconds, far
// beyond the times used here.
TimeStamp Seconds(std::int64_t s) { return TimeStamp(std::chrono::nanoseconds(s * 1000000000LL)); }

// The backend's half of the agreement, from the documented crypto profile only.
namespace backend {

struct KeyPair {
    Bytes privateKey;
    Bytes publicKey;
};

// Makes a fresh one-time key pair and reads both halves as the raw 32 bytes that X25519 uses.
// `size` goes in as the room available and comes back as the length written, which is why it is
// set again before the second call.
KeyPair GenerateX25519() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    KeyPair pair{Bytes(32), Bytes(32)};
    size_t size = 32;
    EVP_PKEY_get_raw_private_key(key, pair.privateKey.data(), &size);
    size = 32;
    EVP_PKEY_get_raw_public_key(key, pair.publicKey.data(), &size);
    EVP_PKEY_free(key);
    return pair;
}

// Returns the 32-byte X25519 secret, or an empty value when any step fails. A public key of the
// wrong length gives a null peer, so that test stands first in the chain and the derivation is not
// tried. Both sides get the same secret, each from its own private and the other's public key.
Bytes SharedSecret(const KeyPair& own, const Bytes& peerPublic) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.privateKey.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes secret(32);
    size_t size = secret.size();
    const bool ok = peer != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, secret.data(), &size) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(key);
    return ok ? secret : Bytes{};
}

// SP 800-108 counter mode, HMAC-SHA256: label "MAC", context = msid in decimal, 32 bytes.
Bytes MacKey(const Bytes& sms, unsigned int msid) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    std::string label = "MAC";
    std::string context = std::to_string(msid);
    char mode[] = "counter", mac[] = "HMAC", digest[] = "SHA256";
    // OpenSSL names the inputs differently from SP 800-108: the salt parameter carries the label
    // and the info parameter the context. The parameters only point to their data, so label,
    // context and the three name arrays are locals that live until the derivation is done. For
    // master session 124 the context is the three characters "124", not a binary number.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(sms.data()), sms.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label.data(), label.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, context.data(), context.size()),
        OSSL_PARAM_construct_end()};
    Bytes key(32);
    const bool ok = EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok ? key : Bytes{};
}

// The tag is HMAC-SHA256 over label, host, VIN, "_", address and master session ID in decimal,
// joined with nothing else between them. The label (KEYCONF-D1, -D2 or -D3) ties a tag to one
// message type, so a tag made for DH3 does not pass as one for DH2.
Bytes Tag(const Bytes& macKey, const std::string& label, unsigned int msid) {
    const std::string data =
        label + kHost + TestPki::Shared().Vin() + "_" + TestPki::Shared().Address() + std::to_string(msid);
    Bytes tag(32);
    unsigned int size = 32;
    HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), tag.data(), &size);
    return tag;
}

}  // namespace backend

// What the trust store holds about one master session, read through the crypto library.
struct MasterSessionState {
    bool smsPresent = false;
    Bytes record;  // empty when absent
    // Compares both members, so a single check of the state before and after a call notices a
    // changed secret presence as well as a changed record.
    bool operator==(const MasterSessionState&) const = default;
};

// Holds both sides of an agreement: `sut` and `sessionCrypto` are the vehicle, the helper methods
// play the backend. A test calls StartAgreement, may spoil the DH2 it gets back, and hands it in
// with SendDh2. The store is then inspected through separate library objects, not through the ones
// under test.
class KeyAgreementExchange_test : public ::testing::Test {
public:  // the table-driven cases below build their messages through the fixture
    // With a revocation policy, the vehicle gets a ZEPH store of its own (in `zephDir`) to
    // install revocation lists in.
    explicit KeyAgreementExchange_test(const char* crlPolicy = nullptr) {
        // The environment must be complete before the session cryptography is built further down,
        // because the crypto settings are taken from it at that point.
        setenv("OSKA_STATE_DIR", (dir / "state").c_str(), 1);
        if (crlPolicy != nullptr) {
            pki.WriteZephDir(zephDir, pki.Ecu());
            setenv("OSKA_ZEPH_DIR", zephDir.c_str(), 1);
            setenv("OSKA_CRL_POLICY", crlPolicy, 1);
        } else {
            setenv("OSKA_ZEPH_DIR", pki.ZephDir().c_str(), 1);
            unsetenv("OSKA_CRL_POLICY");
        }
        // These are removed rather than left alone, so that a value set earlier in the same
        // process, such as the other key file one DH0 test sets, cannot reach this test.
        unsetenv("OSKA_TRUST_STORE_KEY_FILE");
        unsetenv("CREDENTIALS_DIRECTORY");
        sessionCrypto = std::make_shared<oska::session_handler::SessionCrypto>(
            "OSKA", oska_test::CryptoSettingsOfTestEnvironment());
        sut = std::make_shared<oska::session_handler::MessageFactory>(sessionCrypto,
                                                                      oska_test::CryptoSettingsOfTestEnvironment());
    }

    // Opens the store anew from the same settings and so sees what was stored, not what
    // `sessionCrypto` may hold in memory. Without a store the result is the default state: no
    // secret and an empty record. The secret of master session 124 is looked up as
    // "shared_secret_124".
    MasterSessionState State(unsigned int msid) {
        auto manager = dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment())
                           .takeObject()
                           ->createTrustStoreManager()
                           .takeObject();
        auto store = manager->lookupForTrustStore("OSKA");
        MasterSessionState state;
        if (store.isError()) return state;
        auto keyId = store.getObject()->makeKeyId("shared_secret_" + std::to_string(msid)).takeObject();
        state.smsPresent = store.getObject()->isKeyPresent(*keyId) == crypto::CryptoResultCode::kSuccess;
        auto record = store.getObject()->loadRecord(msid);
        if (!record.isError()) state.record.assign(record.getObject().begin(), record.getObject().end());
        return state;
    }

    // Returns null when the store cannot be looked up; the caller has to check.
    std::shared_ptr<crypto::ITrustStore> Store() {
        auto manager = dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment())
                           .takeObject()
                           ->createTrustStoreManager()
                           .takeObject();
        auto store = manager->lookupForTrustStore("OSKA");
        return store.isError() ? nullptr : store.takeObject();
    }
    std::filesystem::path StorePath() const { return dir / "state" / "truststore-OSKA.sqlite"; }

    // The store holds exactly the documented items of these master sessions.
    void ExpectStoreHolds(std::initializer_list<oska_test::MasterSessionState> sessions) {
        // An empty list still asks for a store that can be opened: a missing one fails here
        // instead of passing as empty. The assertion leaves this helper only, and the calling test
        // goes on.
        auto store = Store();
        ASSERT_TRUE(store);
        EXPECT_EQ(oska_test::TrustStoreItems(*store), oska_test::DocumentedItems(sessions));
    }

    // Verifies a vehicle container like a backend would and returns its payload.
    Bytes OpenContainer(const Bytes& container) {
        WriteBytes(dir / "in.der", container);
        EXPECT_EQ(RunOpenssl({"cms", "-verify", "-binary", "-inform", "DER", "-CAfile", pki.RootCert().string(), "-in",
                              (dir / "in.der").string(), "-out", (dir / "in.bin").string()},
                             dir / "openssl.log"),
                  0)
            << oska_test::ReadFile(dir / "openssl.log");
        return ReadBytes(dir / "in.bin");
    }

    Bytes SignAsBackend(const std::string& payload, const Credentials& signer) {
        oska_test::WriteFile(dir / "out.bin", payload);
        const std::string chain = oska_test::ReadFile(signer.chain);
        // The chain file begins with the signer's own certificate. Searching from position 1 steps
        // over that first header and finds the next one, so issuer.pem gets the rest of the chain.
        // The file must hold at least two certificates, because substr throws when nothing is
        // found.
        oska_test::WriteFile(dir / "issuer.pem", chain.substr(chain.find("-----BEGIN CERTIFICATE-----", 1)));
        // -nodetach puts the payload inside the container, where the vehicle reads it, and -binary
        // stops openssl from converting line ends, which would alter the protobuf bytes.
        EXPECT_EQ(RunOpenssl(
                      {"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-md", "sha256", "-signer",
                       signer.chain.string(), "-inkey", signer.key.string(), "-certfile", (dir / "issuer.pem").string(),
                       "-in", (dir / "out.bin").string(), "-out", (dir / "out.der").string()},
                      dir / "openssl.log"),
                  0)
            << oska_test::ReadFile(dir / "openssl.log");
        return ReadBytes(dir / "out.der");
    }

    // One agreement as the backend sees it. Tests change `dh2` in place to spoil it, use `macKey`
    // to compute the tags they expect or to forge one, and need `dh1Time` because the DH2 has to
    // repeat the time of the DH1.
    struct Agreement {
        Dh1 dh1;
        Dh2 dh2;  // the correct answer
        Bytes macKey;
        TimeStamp dh1Time;
    };

    // DH1 from the factory, opened by the backend, and the backend's correct DH2.
    Agreement StartAgreement(unsigned int msid, unsigned int primary) {
        Agreement a;
        // Cut to whole seconds before the first use, so that the DH1 and the timestamp of the DH2
        // below come from one and the same value.
        a.dh1Time = Seconds(Now().ToUnixTime());
        const Bytes container = sut->CreateDH1Message(msid, primary, a.dh1Time, kHost);
        EXPECT_FALSE(container.empty());
        EXPECT_TRUE(a.dh1.ParseFromString(ToText(OpenContainer(container))));
        // The backend's one-time pair. Its private half and the public key from the DH1 give the
        // secret; its public half goes into the DH2, from which the vehicle derives the same
        // secret.
        const backend::KeyPair own = backend::GenerateX25519();
        const Bytes sms = backend::SharedSecret(own, ToBytes(a.dh1.ephemeral_public_key()));
        EXPECT_EQ(sms.size(), 32U);
        a.macKey = backend::MacKey(sms, msid);
        a.dh2.mutable_identifiers()->set_msid(static_cast<int>(msid));
        a.dh2.mutable_identifiers()->mutable_sender_domain()->set_domain_backend(Dh2::ENDPOINTDOMAINBACKEND_DEFAULT);
        a.dh2.mutable_identifiers()->mutable_recipient_domain()->set_domain_vehicle(Dh2::ENDPOINTDOMAINVEHICLE_DEFAULT);
        a.dh2.set_capabilities_auth(Dh2::HMAC_SHA256);
        a.dh2.set_capabilities_auth_conf(Dh2::AES256_CBC_HMAC_SHA256);
        a.dh2.set_ephemeral_public_key(ToText(own.publicKey));
        a.dh2.set_key_agreement_timestamp(a.dh1Time.ToDateTime());
        // The tag covers the label, host, vehicle and master session ID, not the other DH2 fields.
        // A test can therefore change the timestamp or the algorithms and still have a correct
        // tag, so that only the check it aims at can refuse the message.
        const Bytes tag = backend::Tag(a.macKey, "KEYCONF-D2", msid);
        a.dh2.set_key_confirmation_mac_tag(ToText(tag));
        return a;
    }

    // Signs at the moment of sending, so changes made to `dh2` are covered by a valid agent
    // signature. `msid` is the master session the vehicle is asked to handle; it is not taken from
    // the message, which lets the two differ.
    OskaReturnCodes SendDh2(const Dh2& dh2, unsigned int msid = 124) {
        return sut->HandleDH2Message(msid, SignAsBackend(dh2.SerializeAsString(), pki.Agent()), kHost, Now());
    }

    const TestPki& pki = TestPki::Shared();
    // Declared before `zephDir`, which is built from it, and before the vehicle's objects, which
    // are destroyed first and so never outlive the directory their store lies in.
    oska_test::TempDir dir{"oska-exchange"};
    std::filesystem::path zephDir = dir / "vehicle-zeph";
    std::shared_ptr<SessionCryptoIf> sessionCrypto;
    std::shared_ptr<MessageFactoryIf> sut;
};

TEST_F(KeyAgreementExchange_test, FullExchangeConfirmsTheSecretOnBothSides) {
    Agreement first = StartAgreement(124, 0);
    // Primary 0 means that there is no earlier master session, so this DH1 has no secret to prove
    // and carries no tag.
    EXPECT_TRUE(first.dh1.key_confirmation_mac_tag().empty());
    ASSERT_EQ(SendDh2(first.dh2), OskaReturnCodes::eOk);
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);
    EXPECT_EQ(State(124), (MasterSessionState{true, {2, 3, 1}}));

    Dh3 dh3;
    // The DH3 is parsed directly from the returned bytes: unlike the DH1 it is not wrapped in a
    // signed container, and its proof is the tag alone.
    ASSERT_TRUE(dh3.ParseFromString(ToText(sut->CreateDH3Message(124, kHost))));
    EXPECT_EQ(dh3.identifiers().msid(), 124);
    EXPECT_EQ(ToBytes(dh3.key_confirmation_mac_tag()), backend::Tag(first.macKey, "KEYCONF-D3", 124));

    // The next agreement proves with its DH1 that the vehicle holds the secret of 124.
    Agreement second = StartAgreement(125, 124);
    EXPECT_EQ(second.dh1.primary_master_session_id(), 124);
    // The proof uses the MAC key and the number of the earlier agreement: the tag is made for 124
    // although the message starts 125.
    EXPECT_EQ(ToBytes(second.dh1.key_confirmation_mac_tag()), backend::Tag(first.macKey, "KEYCONF-D1", 124));
    ASSERT_EQ(SendDh2(second.dh2, 125), OskaReturnCodes::eOk);
    EXPECT_EQ(sessionCrypto->SharedSecretExists(125), OskaReturnCodes::eOk);
}

// Each check alone, on an otherwise correct DH2: refused (7; 1 for a key that gives no secret),
// the trust store as it was, because every one of them comes before a secret is kept, and the
// agreement still waiting for its DH2 (the one-time key is unused), so that the backend's
// genuine DH2 can still follow.
TEST_F(KeyAgreementExchange_test, EachRejectedDh2LeavesTheTrustStoreUntouchedAndTheAgreementWaiting) {
    // `message` gets a fresh agreement by reference, so it may spoil the DH2 in place, and returns
    // the signed container. Cases that name no code expect eInvalidMessage.
    struct Case {
        std::string name;
        std::function<Bytes(Agreement&, KeyAgreementExchange_test&)> message;
        OskaReturnCodes expected = OskaReturnCodes::eInvalidMessage;
    };
    // Turns a change to the DH2 into a message builder: apply the change, then sign with the
    // genuine agent. `spoil` is moved into the returned lambda because that one is called long
    // after this function has returned.
    const auto signedDh2 = [](std::function<void(Dh2&)> spoil) {
        return [spoil = std::move(spoil)](Agreement& a, KeyAgreementExchange_test& t) {
            spoil(a.dh2);
            return t.SignAsBackend(a.dh2.SerializeAsString(), t.pki.Agent());
        };
    };
    // Two cases do not spoil a field: one signs a correct DH2 with an agent that lacks the usage,
    // the other signs bytes that are no protobuf message, since the length announced after the
    // first byte never ends. The key of 31 bytes is one short of an X25519 key.
    const std::vector<Case> cases = {
        {"signer without agent usage",
         [](Agreement& a, KeyAgreementExchange_test& t) {
             return t.SignAsBackend(a.dh2.SerializeAsString(), t.pki.PlainAgent());
         }},
        {"payload unparsable",
         [](Agreement&, KeyAgreementExchange_test& t) { return t.SignAsBackend("\x0a\xff", t.pki.Agent()); }},
        {"empty key", signedDh2([](Dh2& m) { m.clear_ephemeral_public_key(); })},
        {"key of 31 bytes", signedDh2([](Dh2& m) { m.set_ephemeral_public_key(std::string(31, '\x09')); }),
         OskaReturnCodes::eFailure},
        {"all-zero key", signedDh2([](Dh2& m) { m.set_ephemeral_public_key(std::string(32, '\0')); }),
         OskaReturnCodes::eFailure},
        {"empty tag", signedDh2([](Dh2& m) { m.clear_key_confirmation_mac_tag(); })},
        {"unknown AlgoAuth", signedDh2([](Dh2& m) { m.set_capabilities_auth(static_cast<Dh2::AlgoAuth>(5)); })},
        {"unknown AlgoAuthConf",
         signedDh2([](Dh2& m) { m.set_capabilities_auth_conf(static_cast<Dh2::AlgoAuthConf>(3)); })},
        {"empty timestamp", signedDh2([](Dh2& m) { m.clear_key_agreement_timestamp(); })},
        {"timestamp one second later",
         [](Agreement& a, KeyAgreementExchange_test& t) {
             // One second is enough to be refused: the DH2 must name the time of the DH1 itself,
             // and no tolerance applies.
             a.dh2.set_key_agreement_timestamp((a.dh1Time + 1s).ToDateTime());
             return t.SignAsBackend(a.dh2.SerializeAsString(), t.pki.Agent());
         }},
        {"identifiers missing", signedDh2([](Dh2& m) { m.clear_identifiers(); })},
        {"msid 125", signedDh2([](Dh2& m) { m.mutable_identifiers()->set_msid(125); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agreement a = StartAgreement(124, 0);
        // Taken after the DH1, because starting an agreement already writes to the store. The
        // comparison below then shows the effect of the DH2 alone.
        const MasterSessionState before = State(124);
        EXPECT_FALSE(before.smsPresent);
        EXPECT_EQ(sut->HandleDH2Message(124, c.message(a, *this), kHost, Now()), c.expected);
        EXPECT_EQ(State(124), before);
        EXPECT_TRUE(sut->IsAwaitingDH2());
    }
}

// Every way an agreement can end, each followed by the store invariant: the store holds
// exactly the documented items of the confirmed master sessions and of the agreement in
// progress, nothing an agreement that ended without success made.
TEST_F(KeyAgreementExchange_test, EveryEndOfAnAgreementLeavesExactlyTheDocumentedItems) {
    using State = oska_test::MasterSessionState;
    // Ended without a DH2 (time-out, failure, stop).
    StartAgreement(124, 0);
    ExpectStoreHolds({{124, State::kAwaitingDh2}});
    sut->AbandonAgreement();
    ExpectStoreHolds({});

    // A DH2 rejected before the derivation keeps the agreement open; abandoning it then ends it.
    Agreement early = StartAgreement(124, 0);
    early.dh2.mutable_identifiers()->set_msid(125);
    EXPECT_EQ(SendDh2(early.dh2), OskaReturnCodes::eInvalidMessage);
    ExpectStoreHolds({{124, State::kAwaitingDh2}});
    sut->AbandonAgreement();
    ExpectStoreHolds({});

    // A wrong tag: the secret, its MAC key and record are never kept.
    Agreement wrong = StartAgreement(124, 0);
    // Flips the lowest bit of the last of the 32 bytes, so the tag is wrong in one bit only and a
    // comparison that stopped early would let it through.
    std::string tag = wrong.dh2.key_confirmation_mac_tag();
    tag[31] = static_cast<char>(tag[31] ^ 0x01);
    wrong.dh2.set_key_confirmation_mac_tag(tag);
    EXPECT_EQ(SendDh2(wrong.dh2), OskaReturnCodes::eInvalidMessage);
    // Unlike the early refusals, this one ends the agreement: the tag can be checked only once the
    // secret has been derived with the one-time key, so no second DH2 can follow.
    EXPECT_FALSE(sut->IsAwaitingDH2());
    ExpectStoreHolds({});
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eSecretNotFound);

    // Success, then a failing agreement of the next master session beside it.
    Agreement good = StartAgreement(124, 0);
    ASSERT_EQ(SendDh2(good.dh2), OskaReturnCodes::eOk);
    // Abandoning after a success must do nothing to the confirmed master session.
    sut->AbandonAgreement();
    ExpectStoreHolds({{124, State::kConfirmed}});
    Agreement next = StartAgreement(125, 124);
    // Key and master session ID are right, but the label is that of a DH3. The vehicle must not
    // accept the tag of another message type, and the failure of 125 must leave 124 as it was.
    next.dh2.set_key_confirmation_mac_tag(ToText(backend::Tag(next.macKey, "KEYCONF-D3", 125)));
    EXPECT_EQ(SendDh2(next.dh2, 125), OskaReturnCodes::eInvalidMessage);
    ExpectStoreHolds({{124, State::kConfirmed}});
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);

    // Obsolete master sessions go whole, also when only leftovers of a failed agreement exist.
    Agreement stale = StartAgreement(122, 0);
    ExpectStoreHolds({{124, State::kConfirmed}, {122, State::kAwaitingDh2}});
    // The argument is the master session to keep. 122 never got its DH2, so there are only the
    // items of a waiting agreement to remove, and they must go as well.
    sessionCrypto->RemoveObsoleteKeys(124);
    ExpectStoreHolds({{124, State::kConfirmed}});
}

// All writes of an accepted DH2 (secret, algorithms, MAC key, confirmation) are one commit;
// as it replaces the one-time private key, the journal is emptied after it.
TEST_F(KeyAgreementExchange_test, Dh2IsOneCommit) {
    Agreement good = StartAgreement(124, 0);
    const Bytes dh2 = SignAsBackend(good.dh2.SerializeAsString(), pki.Agent());
    // Makes sure that commits are pending in the journal before the DH2; without them the zero
    // found afterwards would prove nothing.
    ASSERT_GT(oska_test::JournalCommits(StorePath()), 0);
    ASSERT_EQ(sut->HandleDH2Message(124, dh2, kHost, Now()), OskaReturnCodes::eOk);
    EXPECT_EQ(oska_test::JournalCommits(StorePath()), 0);
    // The -wal file is SQLite's write-ahead log. At zero bytes it no longer holds old pages with
    // the one-time private key.
    EXPECT_EQ(std::filesystem::file_size(StorePath().string() + "-wal"), 0u);
}

TEST_F(KeyAgreementExchange_test, BadBytesOfAnyLengthAreRejectedAndChangeNothing) {
    Agreement a = StartAgreement(124, 0);
    ASSERT_EQ(SendDh2(a.dh2), OskaReturnCodes::eOk);
    const Bytes genuine = SignAsBackend(a.dh2.SerializeAsString(), pki.Agent());
    const MasterSessionState before = State(124);

    // 0x30 is the DER tag of a sequence, the byte a real container starts with, so the single byte
    // and the 2 MiB of it look like the beginning of one. The empty input and plain text complete
    // the list.
    std::vector<Bytes> inputs = {{}, Bytes(1, 0x30), Bytes(std::size_t{2} * 1024 * 1024, 0x30), ToBytes("garbage")};
    // Cuts the genuine container at the lengths 1 to 64 one by one, where the outer headers lie,
    // and then at 77, 90 and so on to limit the number of runs. The full length is left out, so
    // every input made here is incomplete.
    for (std::size_t length = 1; length < genuine.size(); length += (length < 64 ? 1 : 13)) {
        inputs.emplace_back(genuine.begin(), genuine.begin() + static_cast<long>(length));
    }
    oska_test::LogCapture log;
    for (const Bytes& input : inputs) {
        EXPECT_EQ(sut->HandleDH2Message(124, input, kHost, Now()), OskaReturnCodes::eInvalidMessage) << input.size();
        EXPECT_EQ(sut->HandleDH0Message(input, Now(), 120s, 300s), OskaReturnCodes::eFailure) << input.size();
    }
    // Each input goes through both handlers, but only the DH2 call writes this line with the
    // master session ID, so the count equals the number of inputs and not twice that.
    EXPECT_EQ(log.Count("OSKA Session Handler: KAPSA container validation failed MSID: 124"), inputs.size());
    EXPECT_EQ(State(124), before);
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);
}

// Adds DH0 messages to the exchange fixture. The inherited constructor lets the fixtures further
// down pass a revocation policy through.
class Dh0_test : public KeyAgreementExchange_test {
protected:
    using KeyAgreementExchange_test::KeyAgreementExchange_test;

    // A DH0 container with the given signingTime, signed with `signer`'s key.
    Bytes Dh0At(std::int64_t seconds, const Credentials& signer) {
        // The payload is constant. What counts as the time of a DH0 is the signing time in the
        // container, so a test sets its age through `seconds`.
        return pki.Sign(signer, ToBytes("DH0"), seconds, dir.Path());
    }
    // Gives a wipe something to remove: afterwards the secret of 124 is there, and whether it
    // still exists tells if a DH0 was carried out. An assertion that fails here does not stop the
    // calling test.
    void EstablishSecret() {
        Agreement a = StartAgreement(124, 0);
        ASSERT_EQ(SendDh2(a.dh2), OskaReturnCodes::eOk);
    }
};

TEST_F(Dh0_test, GenuineFreshDh0ClearsTheTrustStoreOnceAndItsCopyIsRefused) {
    EstablishSecret();
    const std::int64_t t = Now().ToUnixTime();
    const Bytes dh0 = Dh0At(t - 10, pki.Agent());
    // The second argument is the authentic time, followed by the jitter and the freshness. Signed
    // 10 s before that time, the DH0 is well inside the window.
    ASSERT_EQ(sut->HandleDH0Message(dh0, Seconds(t), 120s, 300s), OskaReturnCodes::eOk);
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eSecretNotFound);
    ExpectStoreHolds({});

    EstablishSecret();
    EXPECT_EQ(sut->HandleDH0Message(dh0, Seconds(t + 5), 120s, 300s), OskaReturnCodes::eFailure);
    // The accepted DH0 was signed at t - 10. One from t + 290 is exactly 300 s later, which still
    // counts as a replay, while t + 291 is 301 s later and is accepted below. At the authentic
    // time t + 300 they are 10 s and 9 s old, so their age plays no part.
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t + 290, pki.Agent()), Seconds(t + 300), 120s, 300s),
              OskaReturnCodes::eFailure);
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t + 291, pki.Agent()), Seconds(t + 300), 120s, 300s), OskaReturnCodes::eOk);
}

// The store keeps the time of the DH0 that wiped it: after a restart (new session
// cryptography and message factory) the same DH0 cannot wipe the new secret.
TEST_F(Dh0_test, AcceptedDh0CannotBeReplayedAfterARestart) {
    EstablishSecret();
    const std::int64_t t = Now().ToUnixTime();
    const Bytes dh0 = Dh0At(t - 10, pki.Agent());
    ASSERT_EQ(sut->HandleDH0Message(dh0, Seconds(t), 120s, 300s), OskaReturnCodes::eOk);
    ExpectStoreHolds({});

    // Drops the vehicle's objects and builds new ones on the same state directory, so that what is
    // known of the first DH0 can come only from the store.
    sut.reset();
    sessionCrypto =
        std::make_shared<oska::session_handler::SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    sut = std::make_shared<oska::session_handler::MessageFactory>(sessionCrypto,
                                                                  oska_test::CryptoSettingsOfTestEnvironment());
    EstablishSecret();
    // At t + 5 the copy is 15 s old and would pass the freshness check; the stored time of the
    // last DH0 is what refuses it.
    EXPECT_EQ(sut->HandleDH0Message(dh0, Seconds(t + 5), 120s, 300s), OskaReturnCodes::eFailure);
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);
}

// A store that cannot be opened cannot be wiped: the DH0 is refused, the store stays as it
// was and the DH0's time does not count.
TEST_F(Dh0_test, Dh0IsRefusedWhenTheStoreCannotBeWiped) {
    EstablishSecret();
    const auto storeBytes = [this] { return oska_test::ReadFile(StorePath()); };
    // Both objects are released before the key changes, so neither can go on with the store it
    // opened under the right key.
    sut.reset();
    sessionCrypto.reset();
    oska_test::WriteFile(dir / "other.key", std::string(64, 'a'));
    std::filesystem::permissions(dir / "other.key", std::filesystem::perms::owner_read);
    setenv("OSKA_TRUST_STORE_KEY_FILE", (dir / "other.key").c_str(), 1);
    sessionCrypto =
        std::make_shared<oska::session_handler::SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    // The codec keeps its own store here, so that the DH0 itself is found genuine.
    sut = std::make_shared<oska::session_handler::MessageFactory>(
        sessionCrypto,
        std::make_shared<kapsa_codec::FndKapsaCodec>("CODEC", oska_test::CryptoSettingsOfTestEnvironment()));
    // Read after the new objects are built, so a difference found later can come only from the
    // handling of the DH0.
    const std::string before = storeBytes();

    const std::int64_t t = Now().ToUnixTime();
    const Bytes dh0 = Dh0At(t, pki.Agent());
    oska_test::LogCapture log;
    EXPECT_EQ(sut->HandleDH0Message(dh0, Seconds(t), 120s, 300s), OskaReturnCodes::eFailure);
    EXPECT_TRUE(log.Contains("MessageFactory::HandleDH0Message: wiping the trust store failed with error 8"));
    ASSERT_TRUE(sut->LastDh0Refusal().has_value());
    EXPECT_EQ(sut->LastDh0Refusal()->reason, oska::session_handler::Dh0RefusalReason::kWipeFailed);
    EXPECT_EQ(storeBytes(), before);  // not even the refusal is written to a store it cannot open

    // With the right key back, the secret is still there and the very same DH0 is accepted at the
    // same time. That would fail if the refused attempt had been stored as the last DH0.
    unsetenv("OSKA_TRUST_STORE_KEY_FILE");
    sessionCrypto =
        std::make_shared<oska::session_handler::SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    sut = std::make_shared<oska::session_handler::MessageFactory>(sessionCrypto,
                                                                  oska_test::CryptoSettingsOfTestEnvironment());
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);
    EXPECT_EQ(sut->HandleDH0Message(dh0, Seconds(t), 120s, 300s), OskaReturnCodes::eOk);
    ExpectStoreHolds({});
}

TEST_F(Dh0_test, ForgedDh0IsRefusedAndDoesNotMoveTheLastDh0Time) {
    EstablishSecret();
    const std::int64_t t = Now().ToUnixTime();
    for (const Credentials& forger : {pki.PlainAgent(), pki.Ecu(), pki.ForeignAgent(), pki.ExpiredAgent()}) {
        SCOPED_TRACE(forger.key.string());
        // The signing time equals the authentic time and no DH0 was accepted before, so neither
        // age nor replay can be the cause; the reason checked below shows that the signer was.
        EXPECT_EQ(sut->HandleDH0Message(Dh0At(t, forger), Seconds(t), 120s, 300s), OskaReturnCodes::eFailure);
        ASSERT_TRUE(sut->LastDh0Refusal().has_value());
        EXPECT_EQ(sut->LastDh0Refusal()->reason, oska::session_handler::Dh0RefusalReason::kNotGenuine);
    }
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);
    // Had any of them counted, a genuine DH0 with the same time would now be refused.
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t, pki.Agent()), Seconds(t), 120s, 300s), OskaReturnCodes::eOk);
}

// Runs the DH0 tests with the revocation policy "soft" and a ZEPH directory of the vehicle's own,
// into which a test can install lists while the vehicle is running.
class Dh0RevocationSoft_test : public Dh0_test {
protected:
    Dh0RevocationSoft_test() : Dh0_test("soft") {}
};
// The same with the policy "strict", under which a signer is refused as long as no current list is
// there for it.
class Dh0RevocationStrict_test : public Dh0_test {
protected:
    Dh0RevocationStrict_test() : Dh0_test("strict") {}
};

TEST_F(Dh0RevocationSoft_test, RevocationListDroppedWhileRunningCountsFromTheNextMessage) {
    const std::int64_t t = Now().ToUnixTime();
    // No list is installed yet, and under this policy the agent is accepted all the same.
    ASSERT_EQ(sut->HandleDH0Message(Dh0At(t - 10, pki.Agent()), Seconds(t), 120s, 300s), OskaReturnCodes::eOk);
    EstablishSecret();

    // The revoked agent leaves the list out of its container; the store has it.
    InstallCrl(zephDir, "root.crl", MakeCrl(pki.RootCa(), {}, -1h, 24h));
    InstallCrl(zephDir, "backend-ca.crl.pem", MakeCrl(pki.BackendCa(), {pki.Agent().chain}, -1h, 24h));
    // t + 301 lies 311 s after the DH0 accepted above, more than the freshness of 300 s. The
    // replay check would let it through, so the refusal comes from the list, which was installed
    // without rebuilding the vehicle's objects.
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t + 301, pki.Agent()), Seconds(t + 301), 120s, 300s),
              OskaReturnCodes::eFailure);
    EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);

    // A replaced list without it lets the agent in again.
    InstallCrl(zephDir, "backend-ca.crl.pem", MakeCrl(pki.BackendCa(), {}, -1h, 24h));
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t + 302, pki.Agent()), Seconds(t + 302), 120s, 300s), OskaReturnCodes::eOk);
}

// Under the default policy a revoked agent stays out whether the list naming it is long
// (far beyond the 1 MiB of the secret files) or its issuer's list file is empty (a power cut
// during the install): its DH0 and its DH2 are refused, each with one line naming the file.
TEST_F(Dh0RevocationSoft_test, RevokedAgentIsRefusedWithALongListAndWithAnEmptyListFile) {
    const std::int64_t t = Now().ToUnixTime();
    EstablishSecret();
    const Bytes rootList = MakeCrl(pki.RootCa(), {}, -1h, 24h);
    const std::string longList = CrlPem(MakeCrl(pki.BackendCa(), {pki.Agent().chain}, -1h, 24h, 100000));
    // Guards the premise of the first case: if the generated list became short, the case would
    // pass without testing a long one.
    ASSERT_GT(longList.size(), 3600000u);
    // `logged` is compared as part of a line, so it may stop before the end of the message, as the
    // first case does.
    struct Case {
        std::string name;
        std::string backendList;  // the content of backend-ca.crl.pem
        std::string logged;
    };
    const Case cases[] = {
        {"3.7 MB list revoking the agent", longList,
         "FndKapsaCodec:Decode: Decoding KAPSA container failed with error: 'signer certificate: certificate "
         "revoked: /O=OSKA Test/CN=OSKA Test Backend Agent in revocation list file backend-ca.crl.pem"},
        {"empty list file", "",
         "FndKapsaCodec:Decode: Decoding KAPSA container failed with error: 'revocation list file "
         "backend-ca.crl.pem is unusable: the file is empty' (23)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallCrl(zephDir, "root.crl", rootList);
        // Written under another name and then renamed, so the list appears in one step and
        // replaces the one of the previous case; a reader never meets a half-written file.
        oska_test::WriteFile(zephDir / "backend-ca.crl.pem.tmp", c.backendList);
        std::filesystem::rename(zephDir / "backend-ca.crl.pem.tmp", zephDir / "backend-ca.crl.pem");
        oska_test::LogCapture log;
        EXPECT_EQ(sut->HandleDH0Message(Dh0At(t, pki.Agent()), Seconds(t), 120s, 300s), OskaReturnCodes::eFailure);
        EXPECT_EQ(sessionCrypto->SharedSecretExists(124), OskaReturnCodes::eOk);
        // An unusable list does not stop the vehicle from starting an agreement. Master session
        // 125 is used so that the confirmed 124 stays untouched and can show that the DH0 wiped
        // nothing.
        Agreement next = StartAgreement(125, 0);
        EXPECT_EQ(SendDh2(next.dh2, 125), OskaReturnCodes::eInvalidMessage);
        EXPECT_NE(sessionCrypto->SharedSecretExists(125), OskaReturnCodes::eOk);
        // Two lines per case: one from the DH0 and one from the DH2.
        EXPECT_EQ(log.Count(c.logged), 2u);
        // The policy may let a signer pass when there is no list, but a list file that is there
        // and cannot be used must not be treated as if it were missing.
        EXPECT_FALSE(log.Contains("accepted without current revocation information"));
    }
}

TEST_F(Dh0RevocationStrict_test, OutdatedListRefusesUntilACurrentOneIsDropped) {
    const std::int64_t t = Now().ToUnixTime();
    // No list is installed at all, which is enough for a refusal under the strict policy.
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t, pki.Agent()), Seconds(t), 120s, 300s), OskaReturnCodes::eFailure);
    InstallCrl(zephDir, "root.crl", MakeCrl(pki.RootCa(), {}, -1h, 24h));
    // This list ran from two days ago until yesterday, so it is outdated although it revokes
    // nobody.
    InstallCrl(zephDir, "backend-ca.crl", MakeCrl(pki.BackendCa(), {}, -48h, -24h));
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t, pki.Agent()), Seconds(t), 120s, 300s), OskaReturnCodes::eFailure);
    // Current at the system clock, but not at the authentic time two days on.
    InstallCrl(zephDir, "backend-ca.crl", MakeCrl(pki.BackendCa(), {}, -1h, 24h));
    // The DH0 is signed at the authentic time it is handled at, so its age is zero. The list ends
    // 24 h from now, but the authentic time is 48 h ahead, and that is the time the list is
    // measured against.
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t + 2L * 86400, pki.Agent()), Seconds(t + 2L * 86400), 120s, 300s),
              OskaReturnCodes::eFailure);
    // The same list at the present time: accepted. The refused DH0 from two days ahead left no
    // trace that could turn this one into a replay.
    EXPECT_EQ(sut->HandleDH0Message(Dh0At(t, pki.Agent()), Seconds(t), 120s, 300s), OskaReturnCodes::eOk);
}

// The worked example of the protocol description, through the service's own code.
TEST_F(KeyAgreementExchange_test, ProtocolExampleKnownAnswers) {
    const Bytes sms = {0x4a, 0x5d, 0x9d, 0x5b, 0xa4, 0xce, 0x2d, 0xe1, 0x72, 0x8e, 0x3b, 0xf4, 0x80, 0x35, 0x0f, 0x25,
                       0xe0, 0x7e, 0x21, 0xc9, 0x47, 0xd1, 0x9e, 0x33, 0x76, 0xf0, 0x9b, 0x3c, 0x1e, 0x16, 0x17, 0x42};
    auto manager = dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment())
                       .takeObject()
                       ->createTrustStoreManager()
                       .takeObject();
    auto store = manager->createTrustStore("OSKA").takeObject();
    // Puts the fixed secret directly into the store, under the name the session cryptography looks
    // up. No random one-time key is involved, so the tags derived from it can be compared with
    // constants.
    ASSERT_EQ(store->storeSymmetricKey(*store->makeKeyId("shared_secret_124").takeObject(), sms),
              crypto::CryptoResultCode::kSuccess);

    Bytes tag;
    ASSERT_EQ(sessionCrypto->CreateMacTag(SessionCryptoIf::DhMessageType::eDh2, 124, kHost, tag), OskaReturnCodes::eOk);
    EXPECT_EQ(oska_test::ToHex(tag), "792534ce47c80ecb3c101c496c6b266a7c10ab579d5eed05dae3360953748897");
    // The DH3 contains neither a time nor a one-time key, so the whole message can be compared
    // byte for byte.
    EXPECT_EQ(oska_test::ToHex(sut->CreateDH3Message(124, kHost)),
              "0a0a0a02080012021000187c1220ed246f874f6d35aac7ae9dd3947083d1aa02cb1712c62a2ebbe6865ed190cf4d");
    // Ties the backend helpers of this file to the same example: they must derive the documented
    // MAC key too, or the other tests would compare the vehicle with a wrong counterpart.
    EXPECT_EQ(oska_test::ToHex(backend::MacKey(sms, 124)),
              "54be6dff5ec28e567402471d16413ae150834517d364c1c74df5a610c0f544bd");

    // The next agreement (125) names 124 as its primary and proves in DH1 that it holds its secret.
    const std::string dh1Tag = "5f978fa99b83ebba2f3e4f24008ed5931060556bb97e3b42e01d3b6acf51e7b6";
    // The tag is made for 124, the master session whose secret is proved, and must turn up
    // unchanged in the DH1 of 125 below.
    ASSERT_EQ(sessionCrypto->CreateMacTag(SessionCryptoIf::DhMessageType::eDh1, 124, kHost, tag), OskaReturnCodes::eOk);
    EXPECT_EQ(oska_test::ToHex(tag), dh1Tag);
    Dh1 dh1;
    // The present time does no harm to the comparison below: the payload bytes do not depend on
    // it, and the one-time key is the only part that has to be replaced.
    ASSERT_TRUE(dh1.ParseFromString(ToText(OpenContainer(sut->CreateDH1Message(125, 124, Now(), kHost)))));
    EXPECT_EQ(oska_test::ToHex(ToBytes(dh1.key_confirmation_mac_tag())), dh1Tag);
    // Byte for byte as documented once the random one-time key is replaced by the example's.
    dh1.set_ephemeral_public_key(
        ToText(oska_test::FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
    EXPECT_EQ(oska_test::ToHex(ToBytes(dh1.SerializeAsString())),
              "0a0a0a02080012021000187d1201011a020002"
              "22208520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
              "287c"
              "32205f978fa99b83ebba2f3e4f24008ed5931060556bb97e3b42e01d3b6acf51e7b6");
}

}  // namespace
}  // namespace oska_messages_test

namespace oska_messages_test {
namespace {

// Tests the codec without the message factory. The constructor sets the environment before a test
// builds its codec, because the settings are read from there. The state directory is named but not
// created, so the first test can see that encoding creates it.
class FndKapsaCodec_test : public ::testing::Test {
protected:
    FndKapsaCodec_test() {
        setenv("OSKA_STATE_DIR", (dir_ / "state").c_str(), 1);
        setenv("OSKA_ZEPH_DIR", TestPki::Shared().ZephDir().c_str(), 1);
        unsetenv("OSKA_CRL_POLICY");
    }
    oska_test::TempDir dir_{"oska-codec"};
    oska_test::LogCapture log_;
};

TEST_F(FndKapsaCodec_test, FirstEncodeCreatesTheTrustStoreAndDecodeReturnsHeaderAndPayload) {
    auto sut = std::make_shared<kapsa_codec::FndKapsaCodec>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    kapsa_codec::KapsaCodecIf::Header header;
    // 1704067200 is 2024-01-01T00:00:00Z, a fixed time that must come back unchanged from Decode.
    header.timestamp = 1704067200;
    const Bytes container = sut->Encode(ToBytes("payload"), header);
    ASSERT_FALSE(container.empty());
    EXPECT_TRUE(log_.Contains("FndKapsaCodec:GetKapsaTrustStore: creating KAPSA trust store 'OSKA'"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "state"));

    // The vehicle's own certificate is fine for Any but is no backend agent.
    const auto any = sut->Decode(ToText(container), false);
    EXPECT_EQ(any.status, 0U);
    EXPECT_EQ(any.header.timestamp, 1704067200);
    EXPECT_EQ(ToText(any.payload), "payload");
    // The same container is refused once a backend agent is asked for. Payload and timestamp stay
    // empty then, so a caller that overlooks the status has no data to act on.
    const auto agent = sut->Decode(ToText(container), true, kapsa_codec::KapsaCodecIf::OskaAgent);
    EXPECT_EQ(agent.status, 4U);
    EXPECT_TRUE(agent.payload.empty());
    EXPECT_EQ(agent.header.timestamp, 0);
    EXPECT_TRUE(log_.Contains("FndKapsaCodec:Decode: useOcsp=1, useCase=OskaAgent"));
    EXPECT_TRUE(log_.Contains("FndKapsaCodec:Decode: Decoding KAPSA container failed with error: '"));
    EXPECT_EQ(sut->Decode("", true).status, 2U);
}

TEST_F(FndKapsaCodec_test, RefusesEmptyIdAndUnknownUseCase) {
    try {
        // A try block instead of EXPECT_THROW, because the text of the exception is checked as
        // well. The failure after this line is reached only if the constructor accepts the empty
        // ID.
        std::make_shared<kapsa_codec::FndKapsaCodec>("", oska_test::CryptoSettingsOfTestEnvironment());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "FndKapsaCodec: Trust Store ID must be provided");
    }
    auto sut = std::make_shared<kapsa_codec::FndKapsaCodec>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    // The cast makes a value that names no use case. That is answered with an exception, whereas
    // bad container bytes are reported through the status.
    EXPECT_THROW((void)sut->Decode("x", true, static_cast<kapsa_codec::KapsaCodecIf::DecodeUseCase>(2)),
                 std::runtime_error);
}

TEST_F(FndKapsaCodec_test, MissingRootOrSigningKeyFailsCleanly) {
    // Replaces the directory the fixture set by an empty one. This has to happen before the codec
    // is built from the settings.
    setenv("OSKA_ZEPH_DIR", (dir_ / "empty-zeph").c_str(), 1);
    std::filesystem::create_directories(dir_ / "empty-zeph");
    auto sut = std::make_shared<kapsa_codec::FndKapsaCodec>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    // Encode reports a failure by returning an empty container and logging it; it does not throw,
    // so callers have to test for empty.
    EXPECT_TRUE(sut->Encode(ToBytes("payload"), {}).empty());
    EXPECT_TRUE(log_.Contains("FndKapsaCodec:Encode: Creating the KAPSA encoder failed'"));
    EXPECT_EQ(sut->Decode("x", true).status, 2U);
}

TEST(FndKapsaCodecStatus, FollowsTheLibraryCodeTable) {
    // The index is the library's code and the value the status made from it: code 0 gives 0, code
    // 5 gives 4, and code 23, logged above for the empty revocation list file, gives 2. A new
    // library code needs an entry here.
    const std::vector<std::uint32_t> expected = {0, 2, 3, 3, 3, 4, 4, 2, 2, 2, 2, 2, 3,
                                                 3, 3, 3, 3, 3, 3, 4, 2, 2, 2, 2, 2, 2};
    for (std::uint32_t code = 0; code < expected.size(); ++code) {
        EXPECT_EQ(kapsa_codec::FndKapsaCodec::StatusOfLibraryCode(code), expected[code]) << code;
    }
    // A code outside the table becomes 2 and not 0, so an unknown result is never taken for a
    // success.
    EXPECT_EQ(kapsa_codec::FndKapsaCodec::StatusOfLibraryCode(0xFFFFFFFFU), 2U);
}

}  // namespace
}  // namespace oska_messages_test

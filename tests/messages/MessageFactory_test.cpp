// The message factory on its own: session cryptography and codec are fakes, so every
// decision (fields written, checks and their order, what is stored, confirmed or deleted,
// the DH0 time window) is seen directly.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MessageFakes.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1.pb.h"
#include "XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1.pb.h"
#include "XOLA_CT_E2EKeyAndCapabilityAgreementDH2_v1.pb.h"
#include "messages/MessageFactory.h"
#include "oska_test/LogCapture.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using Dh1 = domain::backend::proto::XOLACOE2EKeyAndCapabilityAgreementDH1V1;
using Dh2 = domain::backend::proto::XOLACTE2EKeyAndCapabilityAgreementDH2V1;
using Dh3 = domain::backend::proto::XOLACOE2EKeyAndCapabilityAgreementDH3V1;
using oska::common::AuthenticationAlgorithm;
using oska::common::AuthenticationAndCipheringAlgorithm;
using namespace message_fakes;

// The tests keep their own pointers to both fakes, so they can switch on a failure or read the
// store after the factory has been built. The factory is declared last because members are built
// in declaration order and it needs the two pointers.
class MessageFactory_test : public ::testing::Test {
protected:
    oska_test::LogCapture log_;
    std::shared_ptr<FakeSessionCrypto> crypto_ = std::make_shared<FakeSessionCrypto>();
    std::shared_ptr<FakeCodec> codec_ = std::make_shared<FakeCodec>();
    MessageFactory sut_{crypto_, codec_};

    // Leaves the factory waiting for a DH2: the store now holds a key pair for msid and the
    // factory holds kT as the DH1 time. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    Dh1 CreateDh1(unsigned int msid, unsigned int primary) {
        const Bytes container = sut_.CreateDH1Message(msid, primary, At(kT), kHost);
        EXPECT_FALSE(container.empty());
        Dh1 dh1;
        EXPECT_TRUE(dh1.ParseFromString(FakeCodec::Payload(container)));
        return dh1;
    }

    // A DH2 that answers the last DH1 of master session 124 correctly.
    Dh2 GoodDh2() {
        Dh2 dh2;
        dh2.mutable_identifiers()->set_msid(124);
        dh2.mutable_identifiers()->mutable_sender_domain()->set_domain_backend(Dh2::ENDPOINTDOMAINBACKEND_DEFAULT);
        dh2.mutable_identifiers()->mutable_recipient_domain()->set_domain_vehicle(Dh2::ENDPOINTDOMAINVEHICLE_DEFAULT);
        dh2.set_capabilities_auth(Dh2::HMAC_SHA256);
        dh2.set_capabilities_auth_conf(Dh2::AES256_CBC_HMAC_SHA256);
        dh2.set_ephemeral_public_key("BACKEND");
        // Must equal the time at which CreateDh1 made the DH1: this is kT written as text.
        dh2.set_key_agreement_timestamp("2024-01-01T00:00:00Z");
        // The secret part follows from the key set above: the fake derives "SMS(" + peer key +
        // ")", so changing "BACKEND" in one place only makes this DH2 a wrong-tag case.
        dh2.set_key_confirmation_mac_tag("1|124|" + kHost + "|SMS(BACKEND)");
        return dh2;
    }

    // Three different times are in play: the DH1 at kT, the container at kT + 5 and the authentic
    // time at kT + 7. A test can therefore tell which of them the factory used.
    OskaReturnCodes Send(const Dh2& dh2) {
        return sut_.HandleDH2Message(124, FakeCodec::Sign(kT + 5, dh2.SerializeAsString()), kHost, At(kT + 7));
    }
};

TEST_F(MessageFactory_test, Dh1WithoutPrimaryCarriesCapabilitiesKeyAndDefaultDomainsButNoTag) {
    const Bytes container = sut_.CreateDH1Message(124, 0, At(kT), kHost);
    const std::string payload = FakeCodec::Payload(container);

    Dh1 dh1;
    ASSERT_TRUE(dh1.ParseFromString(payload));
    EXPECT_EQ(dh1.identifiers().msid(), 124);
    // A proto3 number equal to 0 is not written, so a missing field and "no primary" read the same
    // here; the byte comparison below shows that it is really absent.
    EXPECT_EQ(dh1.primary_master_session_id(), 0);
    EXPECT_EQ(dh1.ephemeral_public_key(), "PUB124");
    EXPECT_EQ(codec_->lastHeader.timestamp, kT);
    EXPECT_TRUE(codec_->lastHeader.firstText.empty() && codec_->lastHeader.auxBytes.empty() &&
                codec_->lastHeader.secondText.empty());
    EXPECT_TRUE(log_.Contains("OSKA Session Handler: KAPSA container created MSID: 0"));

    // Wire bytes: field 1 = {1: {1: 0}, 2: {2: 0}, 3: 124}; field 2 packed [1]; field 3
    // packed [0, 2]; field 4 the key; no field 5 (0) and no field 6.
    const std::string expected = std::string("\x0a\x0a\x0a\x02\x08\x00\x12\x02\x10\x00\x18\x7c", 12) +
                                 std::string("\x12\x01\x01", 3) + std::string("\x1a\x02\x00\x02", 4) +
                                 std::string("\x22\x06PUB124", 8);
    // The pieces of the expected text are built with explicit lengths because they contain zero
    // bytes, which would otherwise end the literal early. In the first piece 0x0a is field 1 with
    // length 10, and 0x7c is 124.
    EXPECT_EQ(payload, expected);
}

TEST_F(MessageFactory_test, Dh1WithPrimaryCarriesTagUnderThePrimarySecret) {
    crypto_->store.secrets[123] = "OLD";
    const Dh1 dh1 = CreateDh1(124, 123);
    EXPECT_EQ(dh1.primary_master_session_id(), 123);
    // Type 0 marks a DH1 tag. It is computed over the id and secret of the primary session 123,
    // not of the new session 124, which has no secret yet at this point.
    EXPECT_EQ(dh1.key_confirmation_mac_tag(), "0|123|" + kHost + "|OLD");
}

// Session 123 has no secret, so CreateMacTag returns eSecretNotFound, logged as error 4. That no
// shared secret object was requested shows the order: the tag is made before the key pair, so this
// failure has nothing to clean up.
TEST_F(MessageFactory_test, Dh1FailsWithoutKeyPairWhenThePrimaryTagCannotBeMade) {
    EXPECT_TRUE(sut_.CreateDH1Message(124, 123, At(kT), kHost).empty());
    EXPECT_EQ(crypto_->initializeCalls, 0);
    EXPECT_TRUE(log_.Contains("MessageFactory::CreateDH1Message - MacTag calculation failed to error 4"));
}

TEST_F(MessageFactory_test, Dh1FailsOnKeyPairSecretObjectOrSigningFailure) {
    crypto_->failKeys = true;
    EXPECT_TRUE(sut_.CreateDH1Message(124, 0, At(kT), kHost).empty());
    crypto_->failKeys = false;
    // A thrown exception must end like a false return from CreateEphemeralKeys: an empty container
    // and the same log record. That is why the record is counted twice below.
    crypto_->throwOnInitialize = true;
    EXPECT_TRUE(sut_.CreateDH1Message(124, 0, At(kT), kHost).empty());
    EXPECT_EQ(log_.Count("MessageFactory::CreateDH1Message - CreateEphemeralKeys failed"), 2U);
    crypto_->throwOnInitialize = false;
    // An empty result from Encode is how the codec reports that signing failed; the factory passes
    // it on as an empty container.
    codec_->failEncode = true;
    EXPECT_TRUE(sut_.CreateDH1Message(124, 0, At(kT), kHost).empty());
    EXPECT_TRUE(log_.Contains("OSKA Session Handler: KAPSA container creation failed MSID: 0 Error Code: 3"));
}

TEST_F(MessageFactory_test, Dh3CarriesIdentifiersAndTagOnly) {
    crypto_->store.secrets[124] = "S";
    const Bytes bytes = sut_.CreateDH3Message(124, kHost);
    const std::string tag = "2|124|" + kHost + "|S";
    // The DH3 is compared as plain protobuf bytes, without a signed container around it. Field 2
    // is the tag, and its length fits in one byte because it is below 128:
    // "2|124|broker.example|S" has 22 characters.
    const std::string expected = std::string("\x0a\x0a\x0a\x02\x08\x00\x12\x02\x10\x00\x18\x7c", 12) + "\x12" +
                                 static_cast<char>(tag.size()) + tag;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    // Session 125 has no secret, so no tag can be made and the result is empty rather than a DH3
    // without a tag.
    EXPECT_TRUE(sut_.CreateDH3Message(125, kHost).empty());
}

TEST_F(MessageFactory_test, ValidDh2StoresAlgorithmsAndConfirmsTheSecret) {
    CreateDh1(124, 0);
    EXPECT_EQ(Send(GoodDh2()), OskaReturnCodes::eOk);
    EXPECT_EQ(crypto_->store.secrets.at(124), "SMS(BACKEND)");
    // The record is {auth, authConf, confirmed}. The first two numbers belong to the common enums
    // and not to the wire: AlgoAuth 2 and AlgoAuthConf 3 are rejected as unknown in a DH2, yet
    // HMAC_SHA256 is stored as 2 and AES256_CBC_HMAC_SHA256 as 3.
    EXPECT_EQ(crypto_->store.records.at(124), (Bytes{2, 3, 1}));
    EXPECT_TRUE(codec_->lastUseOcsp);
    EXPECT_EQ(codec_->lastUseCase, kapsa_codec::KapsaCodecIf::OskaAgent);
    EXPECT_EQ(codec_->lastVerificationTime, kT + 7);  // authentic time, not the system clock
    EXPECT_TRUE(log_.Contains("OSKA Session Handler: SMS confirmed Confirmed SMS: 124"));
}

// The factory asks whether the chosen value is one it knows, not whether its DH1 listed it.
// CMAC_AES256 is stored as 1 and AES256_CBC_CMAC_AES256 as 2, with the same confirmed flag as for
// an offered choice.
TEST_F(MessageFactory_test, Dh2ChoosingAnAlgorithmNotOfferedIsAccepted) {
    CreateDh1(124, 0);
    Dh2 dh2 = GoodDh2();
    dh2.set_capabilities_auth(Dh2::CMAC_AES256);
    dh2.set_capabilities_auth_conf(Dh2::AES256_CBC_CMAC_AES256);
    EXPECT_EQ(Send(dh2), OskaReturnCodes::eOk);
    EXPECT_EQ(crypto_->store.records.at(124), (Bytes{1, 2, 1}));
}

// Every check alone: the message is otherwise valid, the result is 7, and nothing was
// written because all checks come before the secret is generated.
TEST_F(MessageFactory_test, EachDh2FieldCheckAloneRejectsWithoutTouchingTheStore) {
    struct Case {
        std::string name;
        std::function<void(Dh2&)> spoil;
        // The log text expected after the method prefix. All cases return the same code, so only
        // this text shows that the intended check did the rejecting.
        std::string record;
    };
    const std::vector<Case> cases = {
        {"empty key", [](Dh2& m) { m.clear_ephemeral_public_key(); }, "Empty ephemeral key"},
        {"empty tag", [](Dh2& m) { m.clear_key_confirmation_mac_tag(); }, "Empty key confirmation mac tag"},
        {"unknown AlgoAuth", [](Dh2& m) { m.set_capabilities_auth(static_cast<Dh2::AlgoAuth>(2)); },
         "invalid AlgoAuth"},
        {"unknown AlgoAuthConf", [](Dh2& m) { m.set_capabilities_auth_conf(static_cast<Dh2::AlgoAuthConf>(3)); },
         "invalid AlgoConf"},
        {"empty timestamp", [](Dh2& m) { m.clear_key_agreement_timestamp(); }, "Empty timestamp"},
        {"timestamp one second late", [](Dh2& m) { m.set_key_agreement_timestamp("2024-01-01T00:00:01Z"); },
         "timestamp MISMATCH. DH2 key_agreement_timestamp=2024-01-01T00:00:01Z, DH1 timestamp=2024-01-01T00:00:00Z"},
        {"identifiers missing", [](Dh2& m) { m.clear_identifiers(); }, "Identifiers missing"},
        {"msid 125", [](Dh2& m) { m.mutable_identifiers()->set_msid(125); }, "masterSessionId MISMATCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new DH1 for each case gives it the same start: a key pair for 124 and the DH1 time kT.
        // The copy of the store is taken afterwards, so it includes that key pair.
        CreateDh1(124, 0);
        const FakeStore before = crypto_->store;
        // Without clearing, a record from an earlier case could satisfy the search below.
        log_.Clear();
        Dh2 dh2 = GoodDh2();
        c.spoil(dh2);
        EXPECT_EQ(Send(dh2), OskaReturnCodes::eInvalidMessage);
        EXPECT_TRUE(log_.Contains("MessageFactory::HandleDH2Message - " + c.record));
        // The comparison covers key pairs as well, so a rejected message must also leave the
        // one-time key unused.
        EXPECT_TRUE(crypto_->store == before);
    }
}

TEST_F(MessageFactory_test, UnverifiedOrUnparsableContainerIsRejected) {
    CreateDh1(124, 0);
    const FakeStore before = crypto_->store;
    // This container lacks the marker, so verification fails and the payload is not looked at. The
    // two containers after it are signed correctly and fail only when parsed, hence the count of 2
    // at the end.
    EXPECT_EQ(sut_.HandleDH2Message(124, B("forged"), kHost, At(kT)), OskaReturnCodes::eInvalidMessage);
    EXPECT_TRUE(log_.Contains("OSKA Session Handler: KAPSA container validation failed MSID: 124"));
    EXPECT_EQ(sut_.HandleDH2Message(124, FakeCodec::Sign(kT, "\xff\xff\xff"), kHost, At(kT)),
              OskaReturnCodes::eInvalidMessage);
    // A string field that is not UTF-8 makes the payload unparsable.
    Dh2 dh2 = GoodDh2();
    std::string bytes = dh2.SerializeAsString();
    const auto at = bytes.find("2024-01-01");
    // 0xC0 does not occur in valid UTF-8. Replacing one byte keeps every length in the message
    // correct, so the text check on the string field is the only thing that can fail.
    bytes[at] = static_cast<char>(0xC0);
    EXPECT_EQ(sut_.HandleDH2Message(124, FakeCodec::Sign(kT, bytes), kHost, At(kT)), OskaReturnCodes::eInvalidMessage);
    EXPECT_EQ(log_.Count("Failed to parse message payload to XOLACTE2EKeyAndCapabilityAgreementDH2V1"), 2U);
    EXPECT_TRUE(crypto_->store == before);
}

// Once a DH2 has used the one-time key, every way it can fail leaves nothing of the master
// session: no secret, no record, no key pair, and no transaction left open.
TEST_F(MessageFactory_test, Dh2FailingAfterTheKeyDerivationLeavesNothingOfTheMasterSession) {
    struct Case {
        std::string name;
        // The fake is passed too, because a failing tag computation is caused in the cryptography
        // and not in the message.
        std::function<void(Dh2&, FakeSessionCrypto&)> spoil;
        OskaReturnCodes result;
    };
    // The prefix case lacks only the closing bracket. A comparison over just the received length
    // would accept it, so the length has to match as well. A wrong tag gives eInvalidMessage,
    // while a failed computation returns its own code.
    const std::vector<Case> cases = {
        {"wrong tag",
         [](Dh2& m, FakeSessionCrypto&) { m.set_key_confirmation_mac_tag("1|124|" + kHost + "|SMS(BACKENX)"); },
         OskaReturnCodes::eInvalidMessage},
        {"prefix of the right tag",
         [](Dh2& m, FakeSessionCrypto&) { m.set_key_confirmation_mac_tag("1|124|" + kHost + "|SMS(BACKEND"); },
         OskaReturnCodes::eInvalidMessage},
        {"tag computation fails", [](Dh2&, FakeSessionCrypto& c) { c.macFailure = OskaReturnCodes::eFailure; },
         OskaReturnCodes::eFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of the store taken while this record is present would bring it back on rollback,
        // and one taken before the derivation would bring back the key pair. The empty store
        // expected below therefore needs more than a rollback: session 124 itself has to be
        // removed.
        crypto_->store.records[124] = Bytes{2, 3, 0};  // left by an earlier attempt
        crypto_->store.secrets[123] = "PRIMARY";
        CreateDh1(124, 123);
        Dh2 dh2 = GoodDh2();
        // Must come after CreateDh1: a DH1 with a primary also calls CreateMacTag, so setting
        // macFailure earlier would make the DH1 fail instead of the DH2.
        c.spoil(dh2, *crypto_);
        EXPECT_EQ(Send(dh2), c.result);
        crypto_->macFailure = OskaReturnCodes::eOk;
        // The primary session is untouched: the clean-up concerns session 124 alone.
        EXPECT_EQ(crypto_->store.secrets, (std::map<unsigned int, std::string>{{123, "PRIMARY"}}));
        EXPECT_TRUE(crypto_->store.records.empty());
        EXPECT_TRUE(crypto_->store.keyPairs.empty());
        // A snapshot still present would make the next BeginTransaction fail, and with it later
        // work on the store.
        EXPECT_FALSE(crypto_->snapshot.has_value());
        EXPECT_FALSE(sut_.IsAwaitingDH2());
    }
}

// An agreement that ends without a DH2 using its key pair takes the key pair along; one that
// completed keeps its secret.
TEST_F(MessageFactory_test, AbandonedAgreementDiscardsItsUnusedKeyPairOnly) {
    CreateDh1(124, 0);
    ASSERT_EQ(crypto_->store.keyPairs, std::set<unsigned int>{124});
    sut_.AbandonAgreement();
    // Equality with a new store also means that the wipe count is still 0: the key pair was
    // removed by itself, not by clearing everything.
    EXPECT_TRUE(crypto_->store == FakeStore{});
    EXPECT_FALSE(sut_.IsAwaitingDH2());

    // A DH1 that cannot be signed leaves no key pair either.
    codec_->failEncode = true;
    // Signing is the last step of a DH1, so the key pair already exists when it fails and has to
    // be taken back.
    EXPECT_TRUE(sut_.CreateDH1Message(124, 0, At(kT), kHost).empty());
    EXPECT_TRUE(crypto_->store == FakeStore{});
    codec_->failEncode = false;

    CreateDh1(124, 0);
    ASSERT_EQ(Send(GoodDh2()), OskaReturnCodes::eOk);
    const FakeStore agreed = crypto_->store;
    sut_.AbandonAgreement();
    EXPECT_TRUE(crypto_->store == agreed);
    // Guards the comparison above: two stores without a secret would also be equal.
    EXPECT_EQ(agreed.secrets.count(124), 1U);
}

TEST_F(MessageFactory_test, OnlyADh2ThatReachedTheKeyDerivationSpendsTheOneTimeKey) {
    EXPECT_FALSE(sut_.IsAwaitingDH2());
    CreateDh1(124, 0);
    EXPECT_TRUE(sut_.IsAwaitingDH2());
    // Rejected before the derivation: the key is still there for the genuine DH2.
    Dh2 early = GoodDh2();
    // Only the id is wrong, so the message is refused by a field check. Otherwise anyone able to
    // deliver a bad DH2 first would end the agreement before the right one arrives.
    early.mutable_identifiers()->set_msid(125);
    EXPECT_EQ(Send(early), OskaReturnCodes::eInvalidMessage);
    EXPECT_TRUE(sut_.IsAwaitingDH2());
    // A wrong tag is found only after the derivation has used the key.
    Dh2 wrongTag = GoodDh2();
    wrongTag.set_key_confirmation_mac_tag("1|124|" + kHost + "|SMS(BACKENX)");
    EXPECT_EQ(Send(wrongTag), OskaReturnCodes::eInvalidMessage);
    EXPECT_FALSE(sut_.IsAwaitingDH2());
    // The spent key cannot serve a second DH2, not even a correct one; a new DH1 has to create
    // another pair before the agreement can succeed.
    CreateDh1(124, 0);
    EXPECT_EQ(Send(GoodDh2()), OskaReturnCodes::eOk);
    EXPECT_FALSE(sut_.IsAwaitingDH2());
}

TEST_F(MessageFactory_test, Dh2WithoutDh1FailsWithoutStoring) {
    EXPECT_EQ(Send(GoodDh2()), OskaReturnCodes::eInvalidMessage);  // DH1 time differs
    EXPECT_TRUE(crypto_->store == FakeStore{});
}

TEST_F(MessageFactory_test, Dh2MatchesOnlyTheMostRecentDh1) {
    CreateDh1(124, 0);
    // The second DH1 replaces the remembered time with kT + 60. The DH2 still names kT, so it no
    // longer matches although the session id is the same.
    sut_.CreateDH1Message(124, 0, At(kT + 60), kHost);
    EXPECT_EQ(Send(GoodDh2()), OskaReturnCodes::eInvalidMessage);
}

// The window is open at both ends: authentic time - freshness < container time < authentic time +
// jitter. With these limits and authentic time kT, whole seconds from kT - 299 to kT + 119 are
// accepted.
class Dh0Window_test : public MessageFactory_test {
protected:
    static constexpr auto kJitter = 120s;
    static constexpr auto kFreshness = 300s;
    // The payload is a dummy because a DH0 is judged by its signature and its container time
    // alone.
    OskaReturnCodes Dh0(std::int64_t containerSeconds, std::int64_t authenticSeconds) {
        return sut_.HandleDH0Message(FakeCodec::Sign(containerSeconds, "ignored"), At(authenticSeconds), kJitter,
                                     kFreshness);
    }
};

TEST_F(Dh0Window_test, CertificatesAreJudgedAtAuthenticTimeAndNeverWithoutIt) {
    EXPECT_EQ(Dh0(kT, kT + 5), OskaReturnCodes::eOk);
    EXPECT_EQ(codec_->lastVerificationTime, kT + 5);

    // A marker value: it stays 0 only if neither of the next two calls asks the codec to verify
    // anything.
    codec_->lastVerificationTime = 0;
    // A default TimeStamp stands for a missing authentic time. It is refused before verification,
    // with eFailure for a DH0 and eInvalidMessage for a DH2.
    EXPECT_EQ(sut_.HandleDH0Message(FakeCodec::Sign(kT + 400, "x"), TimeStamp(), kJitter, kFreshness),
              OskaReturnCodes::eFailure);
    CreateDh1(124, 0);
    EXPECT_EQ(sut_.HandleDH2Message(124, FakeCodec::Sign(kT, "x"), kHost, TimeStamp()),
              OskaReturnCodes::eInvalidMessage);
    EXPECT_EQ(codec_->lastVerificationTime, 0);  // neither reached the codec
    // The one wipe comes from the accepted DH0 at the start.
    EXPECT_EQ(crypto_->store.clears, 1);
}

TEST_F(Dh0Window_test, ContainerTimeMustLieBeforeAuthenticTimePlusJitter) {
    EXPECT_EQ(Dh0(kT + 120, kT), OskaReturnCodes::eFailure);
    EXPECT_TRUE(log_.Contains("MessageFactory::HandleDH0Message: DH0 message is too new"));
    EXPECT_EQ(crypto_->store.clears, 0);
    // The reason for a refusal stays readable until a DH0 is accepted, which resets it.
    ASSERT_TRUE(sut_.LastDh0Refusal().has_value());
    EXPECT_EQ(sut_.LastDh0Refusal()->reason, Dh0RefusalReason::kTooNew);
    EXPECT_EQ(Dh0(kT + 119, kT), OskaReturnCodes::eOk);
    EXPECT_EQ(crypto_->store.clears, 1);
    EXPECT_FALSE(sut_.LastDh0Refusal().has_value());
}

TEST_F(Dh0Window_test, ContainerTimeMustBeYoungerThanFreshness) {
    EXPECT_EQ(Dh0(kT - 300, kT), OskaReturnCodes::eFailure);
    EXPECT_TRUE(log_.Contains("MessageFactory::HandleDH0Message: DH0 message is too old"));
    // Also shows that the refused DH0 did not count: had its time kT - 300 been remembered, this
    // one, a second newer, would have been blocked by the freshness time.
    EXPECT_EQ(Dh0(kT - 299, kT), OskaReturnCodes::eOk);
    EXPECT_EQ(crypto_->store.clears, 1);
}

TEST_F(Dh0Window_test, AcceptedDh0BlocksTheNextForFreshnessAndItsCopiesForever) {
    crypto_->store.secrets[124] = "S";
    ASSERT_EQ(Dh0(kT, kT), OskaReturnCodes::eOk);
    EXPECT_TRUE(crypto_->store.secrets.empty());
    // Stands for an agreement made after the wipe. A replayed DH0 must not delete it.
    crypto_->store.secrets[124] = "NEW";

    // At kT + 10 this container is only 10 s old and still inside the window, so the comparison
    // with the last accepted time is what refuses it.
    EXPECT_EQ(Dh0(kT, kT + 10), OskaReturnCodes::eFailure);  // the same DH0 again
    EXPECT_EQ(Dh0(kT + 300, kT + 300), OskaReturnCodes::eFailure);
    EXPECT_TRUE(
        log_.Contains("arrived DH0 timestamp is younger than existing DH0 timestamp plus "
                      "DH0_Freshness_Timeframe"));
    EXPECT_EQ(crypto_->store.clears, 1);
    EXPECT_EQ(crypto_->store.secrets.at(124), "NEW");

    // The next DH0 must be later than the last one plus freshness: kT + 300 is refused above, kT +
    // 301 is the first whole second accepted.
    EXPECT_EQ(Dh0(kT + 301, kT + 301), OskaReturnCodes::eOk);
    EXPECT_EQ(crypto_->store.clears, 2);
}

TEST_F(Dh0Window_test, InvalidContainerLeavesLastDh0TimeUnchanged) {
    ASSERT_EQ(Dh0(kT, kT), OskaReturnCodes::eOk);
    // The forged container claims kT + 1000. If that time were remembered, the genuine DH0 at kT +
    // 301 below would be blocked.
    EXPECT_EQ(sut_.HandleDH0Message(B("forged:" + std::to_string(kT + 1000)), At(kT + 1000), kJitter, kFreshness),
              OskaReturnCodes::eFailure);
    EXPECT_TRUE(log_.Contains("MessageFactory::HandleDH0Message: KAPSA container validation failed"));
    EXPECT_EQ(Dh0(kT + 301, kT + 301), OskaReturnCodes::eOk);
    EXPECT_EQ(crypto_->store.clears, 2);
}

// The wipe is what the DH0 asks for: when it fails, the DH0 is refused and its time does
// not count, so the same DH0 succeeds once the store can be wiped.
TEST_F(Dh0Window_test, FailedWipeRefusesTheDh0AndKeepsTheLastDh0Time) {
    crypto_->store.secrets[124] = "S";
    crypto_->wipeFailure = OskaReturnCodes::eTrustStoreNotFound;
    EXPECT_EQ(Dh0(kT, kT), OskaReturnCodes::eFailure);
    EXPECT_TRUE(log_.Contains("MessageFactory::HandleDH0Message: wiping the trust store failed with error 8"));
    EXPECT_EQ(crypto_->store.secrets.at(124), "S");
    crypto_->wipeFailure = OskaReturnCodes::eOk;
    // The same container as before: it would be refused as a replay had the failed attempt
    // recorded its time.
    EXPECT_EQ(Dh0(kT, kT + 1), OskaReturnCodes::eOk);
    EXPECT_TRUE(crypto_->store.secrets.empty());
}

// A restart makes a new factory; the last accepted time comes back from the store.
TEST_F(Dh0Window_test, LastDh0TimeSurvivesARestartThroughTheStore) {
    ASSERT_EQ(Dh0(kT, kT), OskaReturnCodes::eOk);
    EXPECT_EQ(crypto_->store.lastDh0Time, std::chrono::nanoseconds(kT * 1000000000LL));
    // Shares the store but starts without any memory of its own, so a refusal of the old DH0 can
    // only come from the stored time.
    MessageFactory restarted{crypto_, codec_};
    const auto dh0 = [&](std::int64_t container, std::int64_t now) {
        return restarted.HandleDH0Message(FakeCodec::Sign(container, "ignored"), At(now), kJitter, kFreshness);
    };
    EXPECT_EQ(dh0(kT, kT + 10), OskaReturnCodes::eFailure);
    EXPECT_EQ(dh0(kT + 300, kT + 300), OskaReturnCodes::eFailure);
    EXPECT_EQ(crypto_->store.clears, 1);
    EXPECT_EQ(dh0(kT + 301, kT + 301), OskaReturnCodes::eOk);
}

TEST_F(Dh0Window_test, ContainerTimesBeyondNanosecondRangeAreRefusedNotOverflowed) {
    EXPECT_EQ(Dh0(INT64_MAX, kT), OskaReturnCodes::eFailure);
    // INT64_MAX / 1000000000 is 9223372036, so this is the first whole second that no longer fits
    // into 64-bit nanoseconds. Multiplying before checking would overflow, which is undefined for
    // signed numbers and could land inside the window.
    EXPECT_EQ(Dh0(INT64_MAX / 1000000000 + 1, kT), OskaReturnCodes::eFailure);
    EXPECT_EQ(Dh0(INT64_MIN, kT), OskaReturnCodes::eFailure);
    EXPECT_EQ(log_.Count("DH0 message is too new"), 2U);
    EXPECT_EQ(log_.Count("DH0 message is too old"), 1U);
    EXPECT_EQ(crypto_->store.clears, 0);
}

// One row of the table: two limits, one container time and the expected result. The name becomes
// part of the test name, so it may contain only letters, digits and underscores.
struct Dh0LimitCase {
    const char* name;
    std::int64_t jitterSeconds;
    std::int64_t freshnessSeconds;
    std::int64_t containerOffset;  // container time minus authentic time, seconds
    OskaReturnCodes expected;
};

class Dh0Limits_test : public MessageFactory_test, public ::testing::WithParamInterface<Dh0LimitCase> {};

// Zero and negative limits are taken as given: they narrow the window, never overflow it,
// and the first DH0 is never judged as a replay.
TEST_P(Dh0Limits_test, FirstDh0IsJudgedByTheWindowAlone) {
    const Dh0LimitCase& c = GetParam();
    const auto jitter = std::chrono::seconds(c.jitterSeconds);
    const auto freshness = std::chrono::seconds(c.freshnessSeconds);
    EXPECT_EQ(sut_.HandleDH0Message(FakeCodec::Sign(kT + c.containerOffset, "x"), At(kT), jitter, freshness),
              c.expected);
    EXPECT_EQ(crypto_->store.clears, c.expected == OskaReturnCodes::eOk ? 1 : 0);
    // With no DH0 accepted so far there is nothing to compare with, so even a refused row must not
    // be explained as a replay.
    EXPECT_FALSE(log_.Contains("younger than existing DH0 timestamp"));
}

// Rows come in pairs around a limit. Jitter -60 demands a container time below -60, so -60 fails
// and -61 passes; freshness -10 demands one above +10, so 10 fails and 11 passes. With jitter -5
// and freshness -10 it would have to be below -5 and above +10 at once, so nothing fits.
INSTANTIATE_TEST_SUITE_P(
    Table, Dh0Limits_test,
    ::testing::Values(Dh0LimitCase{"ZeroJitterRefusesTheCurrentSecond", 0, 300, 0, OskaReturnCodes::eFailure},
                      Dh0LimitCase{"ZeroJitterAcceptsAnOlderSecond", 0, 300, -1, OskaReturnCodes::eOk},
                      Dh0LimitCase{"NegativeJitterRefusesItsOwnMargin", -60, 300, -60, OskaReturnCodes::eFailure},
                      Dh0LimitCase{"NegativeJitterAcceptsBeyondIt", -60, 300, -61, OskaReturnCodes::eOk},
                      Dh0LimitCase{"ZeroFreshnessRefusesTheCurrentSecond", 120, 0, 0, OskaReturnCodes::eFailure},
                      Dh0LimitCase{"ZeroFreshnessAcceptsANewerSecond", 120, 0, 1, OskaReturnCodes::eOk},
                      Dh0LimitCase{"NegativeFreshnessRefusesItsOwnMargin", 120, -10, 10, OskaReturnCodes::eFailure},
                      Dh0LimitCase{"NegativeFreshnessAcceptsBeyondIt", 120, -10, 11, OskaReturnCodes::eOk},
                      Dh0LimitCase{"BothNegativeLeaveNoWindow", -5, -10, -6, OskaReturnCodes::eFailure},
                      Dh0LimitCase{"BothZeroLeaveNoWindow", 0, 0, 0, OskaReturnCodes::eFailure}),
    [](const ::testing::TestParamInfo<Dh0LimitCase>& paramInfo) { return std::string(paramInfo.param.name); });

// With freshness -10 the blocked time after a DH0 at kT + 20 would end at kT + 10, before the DH0
// itself, and its copy would pass. A new DH0 must therefore also be later than the last accepted
// one: kT + 20 is refused again, kT + 21 is accepted.
TEST_F(MessageFactory_test, NegativeFreshnessStillRefusesCopiesOfTheAcceptedDh0) {
    constexpr auto jitter = std::chrono::seconds(120);
    constexpr auto freshness = std::chrono::seconds(-10);
    ASSERT_EQ(sut_.HandleDH0Message(FakeCodec::Sign(kT + 20, "x"), At(kT), jitter, freshness), OskaReturnCodes::eOk);
    EXPECT_EQ(sut_.HandleDH0Message(FakeCodec::Sign(kT + 20, "x"), At(kT + 5), jitter, freshness),
              OskaReturnCodes::eFailure);
    EXPECT_TRUE(log_.Contains("younger than existing DH0 timestamp"));
    EXPECT_EQ(sut_.HandleDH0Message(FakeCodec::Sign(kT + 21, "x"), At(kT + 5), jitter, freshness),
              OskaReturnCodes::eOk);
    EXPECT_EQ(crypto_->store.clears, 2);
}

// Found by fuzzing: with authentic time just after the epoch, a container dated before it
// was inside the window, and its copies passed the replay check because a time before the
// epoch reads as "no DH0 accepted yet". Such a container is refused as too old.
TEST_F(MessageFactory_test, Dh0DatedBeforeTheEpochIsRefusedSoItCannotBeReplayed) {
    constexpr auto jitter = std::chrono::seconds(120);
    constexpr auto freshness = std::chrono::seconds(300);
    // At authentic time 32 the window alone would reach back to 32 - 300 = -268 and admit -222.
    // The second round sends the copy, which must fare no better than the first.
    for (int copy = 0; copy < 2; ++copy) {
        EXPECT_EQ(sut_.HandleDH0Message(FakeCodec::Sign(-222, "x"), At(32), jitter, freshness),
                  OskaReturnCodes::eFailure);
    }
    EXPECT_EQ(crypto_->store.clears, 0);
    // The epoch itself is a valid time: 0 is accepted once and then remembered, so the copy at 33
    // is refused. A stored 0 must not be taken for "none yet".
    EXPECT_EQ(sut_.HandleDH0Message(FakeCodec::Sign(0, "x"), At(32), jitter, freshness), OskaReturnCodes::eOk);
    EXPECT_EQ(sut_.HandleDH0Message(FakeCodec::Sign(0, "x"), At(33), jitter, freshness), OskaReturnCodes::eFailure);
    EXPECT_EQ(crypto_->store.clears, 1);
}

}  // namespace
}  // namespace oska::session_handler

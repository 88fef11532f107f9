// The DH0 decision on its own: every refusal reason with its boundaries, what is kept of a
// refusal, and that nothing but an accepted DH0 wipes the store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "MessageFakes.h"
#include "messages/Dh0Policy.h"
#include "oska_test/LogCapture.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using namespace message_fakes;
using Reason = Dh0RefusalReason;

constexpr auto kJitter = 120s;
constexpr auto kFreshness = 300s;
constexpr std::int64_t kLastAccepted = kT - 400;  // stored by an earlier run, where a row asks
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

struct Dh0Case {
    const char* name;
    Bytes message;
    std::int64_t authentic;  // seconds; kNoTime: no authentic time
    bool lastAcceptedStored;
    bool wipeFails;
    std::optional<Reason> expected;  // empty: accepted
};

Bytes SignedAt(std::int64_t seconds) { return FakeCodec::Sign(seconds, ""); }

class Dh0PolicyTable_test : public ::testing::TestWithParam<Dh0Case> {
protected:
    oska_test::LogCapture log_;
    std::shared_ptr<FakeSessionCrypto> crypto_ = std::make_shared<FakeSessionCrypto>();
    std::shared_ptr<FakeCodec> codec_ = std::make_shared<FakeCodec>();
    Dh0Policy sut_{crypto_, codec_};
};

TEST_P(Dh0PolicyTable_test, DecidesAndKeepsTheReason) {
    const Dh0Case& c = GetParam();
    if (c.lastAcceptedStored) crypto_->store.lastDh0Time = At(kLastAccepted).SinceEpoch();
    if (c.wipeFails) crypto_->wipeFailure = OskaReturnCodes::eTrustStoreNotFound;
    crypto_->store.secrets[124] = "S";
    const TimeStamp now = c.authentic == kNoTime ? TimeStamp() : At(c.authentic);

    const auto refusal = sut_.Handle(c.message, now, kJitter, kFreshness);

    ASSERT_EQ(refusal.has_value(), c.expected.has_value());
    if (!c.expected) {
        EXPECT_EQ(crypto_->store.clears, 1);
        EXPECT_TRUE(crypto_->keptRefusals.empty());
        return;
    }
    EXPECT_EQ(refusal->reason, *c.expected) << Describe(*refusal);
    EXPECT_EQ(refusal->at, now);
    // Fail closed: a refused DH0 never wipes, and only its record is written.
    EXPECT_EQ(crypto_->store.clears, 0);
    EXPECT_EQ(crypto_->store.secrets.at(124), "S");
    if (!now.IsValid()) {
        EXPECT_TRUE(crypto_->keptRefusals.empty()) << "no time, nothing worth keeping";
        return;
    }
    ASSERT_EQ(crypto_->keptRefusals.size(), 1u);
    const auto kept = DecodeDh0Refusal(crypto_->keptRefusals.front());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->reason, *c.expected);
    EXPECT_EQ(kept->at, now);
}

// Jitter 120 s, freshness 300 s, authentic time T; "stored" rows have a DH0 accepted at
// T - 400 s by an earlier run, so that T - 100 s is exactly freshness after it.
INSTANTIATE_TEST_SUITE_P(
    Table, Dh0PolicyTable_test,
    ::testing::Values(
        Dh0Case{"InsideTheWindowIsAccepted", SignedAt(kT), kT, false, false, std::nullopt},
        Dh0Case{"ForgedIsNotGenuine", B("forged"), kT, false, false, Reason::kNotGenuine},
        Dh0Case{"UnavailableRootIsUncheckable", B(FakeCodec::kUncheckable), kT, false, false, Reason::kUncheckable},
        Dh0Case{"NoAuthenticTimeIsUncheckable", SignedAt(kT), kNoTime, false, false, Reason::kUncheckable},
        Dh0Case{"AtTimePlusJitterIsTooNew", SignedAt(kT + 120), kT, false, false, Reason::kTooNew},
        Dh0Case{"JustBeforeTimePlusJitterIsAccepted", SignedAt(kT + 119), kT, false, false, std::nullopt},
        Dh0Case{"BeyondNanosecondRangeIsTooNew", SignedAt(std::numeric_limits<std::int64_t>::max()), kT, false, false,
                Reason::kTooNew},
        Dh0Case{"FreshnessOldIsTooOld", SignedAt(kT - 300), kT, false, false, Reason::kTooOld},
        Dh0Case{"JustYoungerThanFreshnessIsAccepted", SignedAt(kT - 299), kT, false, false, std::nullopt},
        Dh0Case{"BeforeTheEpochIsTooOld", SignedAt(-1), 10, false, false, Reason::kTooOld},
        Dh0Case{"CopyOfTheStoredIsAReplay", SignedAt(kLastAccepted), kLastAccepted + 10, true, false, Reason::kReplay},
        Dh0Case{"FreshnessAfterTheStoredIsAReplay", SignedAt(kT - 100), kT, true, false, Reason::kReplay},
        Dh0Case{"JustBeyondFreshnessAfterTheStoredIsAccepted", SignedAt(kT - 99), kT, true, false, std::nullopt},
        Dh0Case{"FailedWipeIsRefusedNotHandled", SignedAt(kT), kT, false, true, Reason::kWipeFailed}),
    [](const ::testing::TestParamInfo<Dh0Case>& paramInfo) { return std::string(paramInfo.param.name); });

class Dh0Policy_test : public Dh0PolicyTable_test {
protected:
    std::optional<Dh0Refusal> Dh0(std::int64_t container, std::int64_t now) {
        return sut_.Handle(SignedAt(container), At(now), kJitter, kFreshness);
    }
};

// The one accepted in this run counts as well, and a copy of it is a replay.
TEST_F(Dh0Policy_test, AnAcceptedDh0MakesItsCopiesReplays) {
    ASSERT_FALSE(Dh0(kT, kT).has_value());
    const auto copy = Dh0(kT, kT + 5);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->reason, Reason::kReplay);
    EXPECT_NE(Describe(*copy).find("replay (container time 2024-01-01T00:00:00Z, last accepted DH0 "
                                   "2024-01-01T00:00:00Z, freshness 300 s)"),
              std::string::npos)
        << Describe(*copy);
    EXPECT_EQ(crypto_->store.clears, 1);
}

// A stream of one reason costs one write per interval; another reason is written at once.
TEST_F(Dh0Policy_test, RepeatsOfOneReasonAreKeptOncePerInterval) {
    constexpr std::int64_t interval = Dh0Policy::kRepeatKeepInterval.count();
    ASSERT_TRUE(Dh0(kT - 1000, kT).has_value());
    ASSERT_TRUE(Dh0(kT - 1000, kT + interval - 1).has_value());
    EXPECT_EQ(crypto_->keptRefusals.size(), 1u);
    ASSERT_TRUE(Dh0(kT - 1000, kT + interval).has_value());
    EXPECT_EQ(crypto_->keptRefusals.size(), 2u);
    ASSERT_TRUE(Dh0(kT + 1000, kT + interval).has_value());  // too new
    ASSERT_EQ(crypto_->keptRefusals.size(), 3u);
    EXPECT_EQ(DecodeDh0Refusal(crypto_->keptRefusals.back())->reason, Reason::kTooNew);
    EXPECT_EQ(DecodeDh0Refusal(crypto_->keptRefusals[1])->at, At(kT + interval));
}

// A record that could not be written is written with the next refusal, however soon.
TEST_F(Dh0Policy_test, AFailedRecordIsTriedAgainAndTheRefusalStands) {
    crypto_->refusalFailure = OskaReturnCodes::eFailure;
    const auto refusal = Dh0(kT - 1000, kT);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->reason, Reason::kTooOld);
    EXPECT_TRUE(log_.Contains("the refusal could not be kept in the trust store, error 3"));
    crypto_->refusalFailure = OskaReturnCodes::eOk;
    ASSERT_TRUE(Dh0(kT - 1000, kT + 1).has_value());
    EXPECT_EQ(crypto_->keptRefusals.size(), 1u);
    EXPECT_EQ(crypto_->store.clears, 0);
}

TEST(Dh0Refusal, RecordsRoundTripAndOtherFormatsAreNotRead) {
    const auto record = EncodeDh0Refusal(Reason::kWipeFailed, At(kT));
    const auto decoded = DecodeDh0Refusal(record);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->reason, Reason::kWipeFailed);
    EXPECT_EQ(decoded->at, At(kT));
    auto otherFormat = record;
    otherFormat[0] = 2;
    EXPECT_FALSE(DecodeDh0Refusal(otherFormat).has_value());
    EXPECT_FALSE(DecodeDh0Refusal(Bytes(record.begin(), record.end() - 1)).has_value());
    auto laterReason = record;
    laterReason[1] = 200;
    EXPECT_STREQ(Dh0RefusalName(DecodeDh0Refusal(laterReason)->reason), "unknown");
}

}  // namespace
}  // namespace oska::session_handler

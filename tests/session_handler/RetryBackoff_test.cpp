/*
 * Fixes the waits that RetryBackoff and UniformDelay must return, mostly through a fake random
 * source whose draws the test chooses. A draw of kAllOnes takes the whole window, so the returned
 * delay shows the window itself, while queued values show the scaling in between. The draw counter
 * proves where randomness must be left alone. One test swaps in a seeded source and checks the
 * spread of many draws instead of exact values.
 */
#include "oska_ports/RetryBackoff.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "oska_test/FakeRandomSource.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using oska_test::FakeRandomSource;
using Pace = RetryBackoffSettings::Pace;

class RetryBackoff_test : public ::testing::Test {
protected:
    // The fixture keeps its own pointer to the source, so a test can still program draws after the
    // object under test is built.
    RetryBackoff Make(RetryBackoffSettings settings = {}) { return RetryBackoff(settings, random_); }
    std::shared_ptr<FakeRandomSource> random_ = std::make_shared<FakeRandomSource>();
};

TEST_F(RetryBackoff_test, WindowDoublesWithEachFailureUpToTheCap) {
    auto sut = Make();
    random_->fallback = FakeRandomSource::kAllOnes;  // every draw takes the whole window
    std::vector<std::chrono::milliseconds> delays(9);
    for (auto& delay : delays) delay = sut.NextDelay();
    // Starting from 20 s, five doublings give 640 s; a sixth would give 1280 s, which the cap of
    // 15 min cuts to 900 s.
    const std::vector<std::chrono::milliseconds> expected = {20s, 40s, 80s, 160s, 320s, 640s, 900s, 900s, 900s};
    EXPECT_EQ(delays, expected);
    EXPECT_EQ(sut.ConsecutiveFailures(), 9u);
    EXPECT_EQ(sut.Window(), 15min);
}

TEST_F(RetryBackoff_test, ManyFailuresStayAtTheCap) {
    auto sut = Make(RetryBackoffSettings{Pace::eJittered, 20s, 24h, 10s});
    random_->fallback = FakeRandomSource::kAllOnes;
    std::chrono::milliseconds last{};
    // Doubling 20000 ms without stopping at the cap would overflow 64 bits after about 50 rounds.
    for (int i = 0; i < 100000; ++i) last = sut.NextDelay();
    EXPECT_EQ(last, 24h);
}

TEST_F(RetryBackoff_test, SuccessStartsAgainAtTheFirstWindow) {
    auto sut = Make();
    random_->fallback = FakeRandomSource::kAllOnes;
    for (int i = 0; i < 5; ++i) static_cast<void>(sut.NextDelay());
    // Window() is the one the next failure will draw from: the fifth delay was 320 s, so it
    // already reads 640 s.
    EXPECT_EQ(sut.Window(), 640s);
    sut.Reset();
    EXPECT_EQ(sut.ConsecutiveFailures(), 0u);
    EXPECT_EQ(sut.NextDelay(), 20s);
    EXPECT_EQ(sut.NextDelay(), 40s);
}

TEST_F(RetryBackoff_test, DrawsUniformlyWithinTheWindow) {
    auto sut = Make();
    random_->Queue(0);                               // shortest: no wait
    random_->Queue(FakeRandomSource::kAllOnes / 4);  // a quarter of 40 s
    random_->Queue(FakeRandomSource::kAllOnes / 2);  // half of 80 s
    random_->Queue(FakeRandomSource::kAllOnes);      // all of 160 s
    EXPECT_EQ(sut.NextDelay(), 0ms);
    EXPECT_EQ(sut.NextDelay(), 10000ms);
    EXPECT_EQ(sut.NextDelay(), 40000ms);
    EXPECT_EQ(sut.NextDelay(), 160000ms);
    EXPECT_EQ(random_->draws, 4);
}

TEST_F(RetryBackoff_test, FirstWaitOfASeededSourceAveragesTenSecondsAndFillsItsWindow) {
    RetryBackoff sut(RetryBackoffSettings{}, std::make_shared<SeededRandomSource>(2027));
    constexpr int kRuns = 20000;
    double sum = 0;
    std::map<long long, int> perSecond;
    for (int i = 0; i < kRuns; ++i) {
        // Without the reset the second draw would come from 40 s, the third from 80 s.
        sut.Reset();
        const auto delay = sut.NextDelay();
        ASSERT_GE(delay, 0ms);
        ASSERT_LE(delay, 20s);
        sum += static_cast<double>(delay.count());
        ++perSecond[delay.count() / 1000];
    }
    EXPECT_NEAR(sum / kRuns, 10000.0, 150.0);  // standard error about 40 ms
    // Checked before the loop below, because operator[] there inserts an entry for a missing
    // second.
    ASSERT_LE(perSecond.size(), 21u);          // seconds 0 to 19, and perhaps 20 s itself
    for (long long second = 0; second < 20; ++second) {
        // Each second expects 20000 / 20 = 1000 hits with a standard deviation near 31, so 150 is
        // almost five deviations.
        EXPECT_NEAR(perSecond[second], kRuns / 20.0, 150) << "second " << second;
    }
}

TEST_F(RetryBackoff_test, FixedPaceWaitsTenSecondsEveryTimeWithoutDrawing) {
    auto sut = Make(RetryBackoffSettings{Pace::eFixed});
    for (int i = 0; i < 12; ++i) EXPECT_EQ(sut.NextDelay(), 10s);
    EXPECT_EQ(sut.PollDelay(), 10s);
    sut.Reset();
    EXPECT_EQ(sut.NextDelay(), 10s);
    EXPECT_EQ(random_->draws, 0);
}

TEST_F(RetryBackoff_test, PollDelayDrawsFromTheFirstWindowAndCountsNoFailure) {
    auto sut = Make();
    random_->fallback = FakeRandomSource::kAllOnes;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sut.PollDelay(), 20s);
    EXPECT_EQ(sut.ConsecutiveFailures(), 0u);
    // Had the five polls counted as failures, this delay would be 640 s.
    EXPECT_EQ(sut.NextDelay(), 20s);
}

TEST_F(RetryBackoff_test, CapBelowTheFirstWindowBoundsEveryWait) {
    auto sut = Make(RetryBackoffSettings{Pace::eJittered, 20s, 5s, 10s});
    random_->fallback = FakeRandomSource::kAllOnes;
    EXPECT_EQ(sut.NextDelay(), 5s);
    EXPECT_EQ(sut.NextDelay(), 5s);
    EXPECT_EQ(sut.PollDelay(), 5s);
}

TEST(UniformDelay_test, MapsTheExtremesOntoTheEndsOfTheWindow) {
    FakeRandomSource random;
    random.Queue(0);
    random.Queue(FakeRandomSource::kAllOnes);
    // This third value must stay queued: an empty window gives 0 ms either way, so only the draw
    // count of 2 shows that nothing was drawn.
    random.Queue(FakeRandomSource::kAllOnes);
    EXPECT_EQ(UniformDelay(random, 3600s), 0ms);
    EXPECT_EQ(UniformDelay(random, 3600s), 3600s);
    EXPECT_EQ(UniformDelay(random, 0ms), 0ms);  // no draw for an empty window
    EXPECT_EQ(random.draws, 2);
}

}  // namespace
}  // namespace oska::session_handler

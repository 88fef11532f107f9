/*
 * Checks the handshake that keeps a first callback from being lost, and separately the adapter
 * that turns library log calls into HVLLogging records. A delivering thread announces itself
 * through CheckCallbackEnabled and is parked there, while the subscribing thread learns of it from
 * WaitForCallback. EnableCallback then lets the delivery run and returns once SetCallbackCompleted
 * has been called. The tests play both roles and judge the outcome by return values, elapsed time
 * and the lines collected in the log capture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "hvl_logging/HVLLogging.h"
#include "oska_test/LogCapture.h"
#include "rasko_client/RaskoCallbackSynchronisation.h"
#include "rasko_client/RaskoLogger.h"

namespace {

using hvl_logging::EHVLLogLevel;
using Sync = rasko_client::RaskoCallbackSynchronisation<std::shared_ptr<rasko_client::CBResultBase>>;
using Clock = std::chrono::steady_clock;

class CallbackSynchronisation_test : public ::testing::Test {
protected:
    void SetUp() override { hvl_logging::HVLLogging::InitLogging("TEST", EHVLLogLevel::kVerbose); }
    oska_test::LogCapture log_;
};

TEST_F(CallbackSynchronisation_test, DeliveryBeforeTheWaitIsNotLostAndEnableWaitsForItsCompletion) {
    auto sut = std::make_shared<Sync>("Sub");
    // Set after a 100 ms pause and before SetCallbackCompleted, so it tells a finished delivery
    // from one that has merely been released.
    std::promise<void> handled;
    std::thread delivery([&] {
        ASSERT_TRUE(sut->CheckCallbackEnabled(0, nullptr));  // blocks until enabled
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handled.set_value();
        sut->SetCallbackCompleted();
    });
    ASSERT_TRUE(log_.WaitFor("Sub RaskoCallbackSynchronisation: created", std::chrono::seconds(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the delivery is now parked

    // The delivery is already pending, so the 5000 ms wait has to return almost at once. A
    // forgotten early delivery would use up the full wait and break the 500 ms limit.
    const auto start = Clock::now();
    EXPECT_EQ(sut->WaitForCallback(5000).result, Sync::eCallbackDelivered);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    sut->EnableCallback();
    // A zero wait only asks for the state. The handler sleeps 100 ms before setting the promise,
    // so it is ready here only because EnableCallback blocked until completion.
    EXPECT_EQ(handled.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    delivery.join();

    EXPECT_TRUE(sut->CheckCallbackEnabled(0, nullptr));  // later deliveries pass straight through
    EXPECT_TRUE(log_.Contains("Sub RaskoCallbackSynchronisation: WaitForCallback ready", EHVLLogLevel::kVerbose));
    EXPECT_LT(log_.IndexOf("EnableCallback"), log_.IndexOf("SetCallbackCompleted"));
}

TEST_F(CallbackSynchronisation_test, NoDeliveryTimesOutWithResultTwoAfterTheFullWait) {
    Sync sut("Sub");
    const auto start = Clock::now();
    const auto result = sut.WaitForCallback(5000);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(result.result, Sync::eCallbackTimeout);
    EXPECT_EQ(result.data, nullptr);
    // The window from 4950 to 5500 ms tolerates timer inaccuracy but still rejects a wait that
    // gives up early.
    EXPECT_GE(waited, std::chrono::milliseconds(4950));
    EXPECT_LT(waited, std::chrono::milliseconds(5500));
    EXPECT_TRUE(log_.Contains("Sub RaskoCallbackSynchronisation: WaitForCallback timeout", EHVLLogLevel::kInfo));
}

TEST_F(CallbackSynchronisation_test, AfterDisableEveryDeliveryIsDroppedAtOnce) {
    Sync sut("Sub");
    EXPECT_EQ(sut.WaitForCallback(10).result, Sync::eCallbackTimeout);
    // Nobody calls EnableCallback in this test, so a delivery that still parked after the disable
    // would hang the loop. Getting false three times within 100 ms shows that the calls do not
    // block.
    sut.DisableCallback();
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(sut.CheckCallbackEnabled(0, nullptr));
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(CallbackSynchronisation_test, OnlyTheFirstCompletionIsLogged) {
    auto sut = std::make_shared<Sync>("Sub");
    std::thread delivery([&] {
        if (sut->CheckCallbackEnabled(0, nullptr)) {
            sut->SetCallbackCompleted();
        }
    });
    ASSERT_EQ(sut->WaitForCallback(5000).result, Sync::eCallbackDelivered);
    sut->EnableCallback();
    // Once the delivery thread is joined, its completion is certainly the first. The two direct
    // calls below are repeats and must leave the count at 1.
    delivery.join();
    sut->SetCallbackCompleted();
    sut->SetCallbackCompleted();
    EXPECT_EQ(log_.Count("SetCallbackCompleted"), 1U);
}

TEST_F(CallbackSynchronisation_test, LoggerAdapterPrefixesTheNameAndMapsLevels) {
    rasko_client::RaskoLoggerFactory factory;
    const auto sut = factory.createLogger("ElementRegistry");
    // The system and trace levels both end up as kVerbose; the other four calls each have a level
    // of their own.
    sut->system("s");
    sut->trace("t");
    sut->debug("d");
    sut->info("i");
    sut->warning("w");
    sut->error("e");
    // The sub-facility name replaces the parent's name instead of being appended to it: the line
    // reads "Sub: x", without "ElementRegistry".
    sut->getSubFacilityLogger("Sub")->info("x");
    const std::vector<oska_test::LogCapture::Record> expected = {{EHVLLogLevel::kVerbose, "ElementRegistry: s"},
                                                                 {EHVLLogLevel::kVerbose, "ElementRegistry: t"},
                                                                 {EHVLLogLevel::kDebug, "ElementRegistry: d"},
                                                                 {EHVLLogLevel::kInfo, "ElementRegistry: i"},
                                                                 {EHVLLogLevel::kWarning, "ElementRegistry: w"},
                                                                 {EHVLLogLevel::kError, "ElementRegistry: e"},
                                                                 {EHVLLogLevel::kInfo, "Sub: x"}};
    const auto records = log_.Records();
    // Must stop the test on a mismatch, because the loop indexes both vectors. Equal sizes also
    // show that creating the loggers wrote no records of its own.
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].level, expected[i].level) << i;
        EXPECT_EQ(records[i].text, expected[i].text);
    }
    EXPECT_TRUE(sut->isTrace() && sut->isSystem() && sut->isDebug());
}

}  // namespace

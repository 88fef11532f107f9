#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "oska_ports/OskaEvents.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/LogCapture.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/SimulatedDispatcher.h"

namespace oska::session_handler {

// What the tests of the two agreement state machines share: the machine under test behind
// its interface `Sut`, the dispatcher and the parent it reports to under `ReportId`, the
// fakes it is built from, and the communicator it creates, driven by its reports.
template <typename Sut, int ReportId>
class AgreementFsmFixture : public ::testing::Test {
protected:
    using Reports = PubSubCommunicatorEvents;

    // Starts the machine with the start arguments that follow the parent's, and delivers
    // what its start raised.
    template <typename... StartArguments>
    bool StartSut(StartArguments... arguments) {
        const bool started = sut_->Start(dispatcher_, parent_, ReportId, arguments...);
        dispatcher_->Settle();
        return started;
    }

    // Whether the machine has stopped itself.
    bool Stopped() const { return sut_->IsInState(&fsm::Fsm::FsmStateTerminated); }

    void Report(int info, std::unique_ptr<fsm::FsmEventData> data = nullptr) {
        communicators_->last->Report(info, std::move(data));
        dispatcher_->Settle();
    }

    oska_test::FakePubSubCommunicator& Comm() { return *communicators_->last; }

    // What the state machine reported to its parent, each under its report id.
    std::vector<int> Results() const {
        for (const auto& report : parent_->deliveries) EXPECT_EQ(report.eventId, ReportId);
        return parent_->Infos();
    }

    oska_test::LogCapture log_;
    std::shared_ptr<oska_test::SimulatedDispatcher> dispatcher_ = std::make_shared<oska_test::SimulatedDispatcher>();
    std::shared_ptr<oska_test::RecordingParent> parent_ = std::make_shared<oska_test::RecordingParent>();
    std::shared_ptr<oska_test::FakePubSubCommunicatorFactory> communicators_ =
        std::make_shared<oska_test::FakePubSubCommunicatorFactory>();
    std::shared_ptr<oska_test::FakeMessageFactory> messages_ = std::make_shared<oska_test::FakeMessageFactory>();
    std::shared_ptr<oska_test::FakeIdProvider> idProvider_ = std::make_shared<oska_test::FakeIdProvider>();
    std::shared_ptr<Sut> sut_;
};

}  // namespace oska::session_handler

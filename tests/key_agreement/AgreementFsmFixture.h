#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/LogCapture.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/SimulatedDispatcher.h"

namespace oska::session_handler {

// What the tests of the two agreement state machines share: the dispatcher and the parent
// they report to under `ReportId`, the fakes they are built from, and the communicator each
// creates, driven by its reports.
template <int ReportId>
class AgreementFsmFixture : public ::testing::Test {
protected:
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
    std::shared_ptr<oska_test::PassedOnConnectorFactory> connectors_ =
        std::make_shared<oska_test::PassedOnConnectorFactory>();
};

}  // namespace oska::session_handler

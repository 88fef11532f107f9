/*
 * Stands in for the publish/subscribe communicator in tests: requests are logged and answered from
 * preset result flags, and nothing goes to the parent until the test calls Report. The factory
 * runs the test's configure hook on a new fake before handing it out, so results set there already
 * apply to the first Start. Message and Url build event data that can be passed straight to
 * Report.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "fsm/FsmEventData.h"
#include "oska_ports/OskaPubSubCommunicatorIf.h"
#include "oska_ports/PubSubCommunicatorFactoryIf.h"

namespace oska_test {

// A communicator that records the requests of its parent and whose reports the test
// raises by hand.
class FakePubSubCommunicator : public oska::session_handler::OskaPubSubCommunicatorIf {
public:
    FakePubSubCommunicator() : OskaPubSubCommunicatorIf("FakePubSubCommunicator") {
        SetFsmState(&FakePubSubCommunicator::Running, "Running");
    }

    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
               int reportId) override {
        calls.push_back("Start " + std::to_string(reportId));
        SetupFsm(dispatcher, std::move(parent), reportId);
        // A refused start is still logged and set up first, then stopped again before false is
        // returned.
        if (!startResult) {
            StopFsm();
        }
        return startResult;
    }
    bool Publish(const std::string& oid, const std::string& messageType, std::vector<unsigned char> payload) override {
        calls.push_back("Publish " + oid + " " + messageType);
        // Kept even when publishResult is false. Only Publish adds here, so indexes differ from
        // calls: after Start, Subscribe, Publish, the entry calls[2] belongs to payloads[0].
        payloads.push_back(std::move(payload));
        return publishResult;
    }
    bool Subscribe(const std::string& oid) override {
        calls.push_back("Subscribe " + oid);
        return subscribeResult;
    }
    bool GetBrokerUrl() override {
        calls.emplace_back("GetBrokerUrl");
        return urlResult;
    }
    void OnTerminate() override { stopped = true; }

    // Reports to the parent as the real communicator would.
    void Report(int info, std::unique_ptr<fsm::FsmEventData> data = nullptr) {
        RaiseEvent(target_, targetEventId_, info, std::move(data));
    }

    bool startResult = true;
    bool publishResult = true;
    bool subscribeResult = true;
    bool urlResult = true;
    std::vector<std::string> calls;
    std::vector<std::vector<unsigned char>> payloads;
    bool stopped = false;

private:
    // Deliberately empty: events delivered in this state change nothing in the fake.
    void Running(int, int) {}
};

// Builds a FakePubSubCommunicator per request, lets the test configure it first and
// keeps the latest for inspection.
class FakePubSubCommunicatorFactory : public oska::session_handler::PubSubCommunicatorFactoryIf {
public:
    std::shared_ptr<oska::session_handler::OskaPubSubCommunicatorIf> Create() const override {
        // Replaces the previous fake, which then survives only while someone else holds a pointer
        // to it.
        last = std::make_shared<FakePubSubCommunicator>();
        if (configure) {
            configure(*last);
        }
        return last;
    }

    std::function<void(FakePubSubCommunicator&)> configure;
    // Mutable because Create is const; null until the first Create.
    mutable std::shared_ptr<FakePubSubCommunicator> last;
};

// Payloads of the communicator's reports.
inline std::unique_ptr<fsm::FsmEventData> Message(std::string oid, std::vector<unsigned char> payload) {
    return std::make_unique<oska::session_handler::OskaPubSubCommunicatorIf::PublishEventData>(std::move(oid),
                                                                                               std::move(payload));
}

inline std::unique_ptr<fsm::FsmEventData> Url(std::string url) {
    return std::make_unique<oska::session_handler::OskaPubSubCommunicatorIf::UrlEventData>(std::move(url));
}

}  // namespace oska_test

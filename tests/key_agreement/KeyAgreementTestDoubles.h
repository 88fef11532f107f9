/*
 * Replaces what surrounds a key agreement machine so that a test can drive it step by step. The
 * machine obtains its communicator from a fake factory; the test raises reports through that
 * communicator, a dispatcher delivers them, the machine calls the fake message factory, and its
 * result ends up in the recording parent. Raising a report only queues it, so the test has to run
 * the dispatcher before it checks anything. Each fake keeps its own log and preset answers.
 */
#pragma once

// Test doubles for the key agreement machines: a dispatcher on a hand-moved clock, a
// parent that records reports, a fake communicator, a fake message
// factory and a fake time source.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "messages/MessageFactoryIf.h"
#include "session_handler/OskaPubSubCommunicatorIf.h"
#include "session_handler/OskaSessionIdProviderIf.h"
#include "session_handler/PubSubCommunicatorFactoryIf.h"
#include "session_handler/ZeoConnectorFactoryIf.h"

namespace oska_test {

// Receives the events the test raises only to keep `poll` from waiting.
class IdleMachine : public fsm::Fsm {
public:
    // The state is set at construction because this machine is not started through SetupFsm; it
    // has to be able to take events at once.
    IdleMachine() : fsm::Fsm("IdleMachine") { SetFsmState(&IdleMachine::Idle, "Idle"); }
    void OnTerminate() override {}

private:
    void Idle(int, int) {}
};

// A dispatcher whose clock only the test moves. `Settle` delivers everything due now,
// including events that other threads raised through the asynchronous queue.
class ManualClockDispatcher : public fsm::EventDispatcher {
public:
    ManualClockDispatcher() : fsm::EventDispatcher("TestDispatcher", true) {}

    // Wall time has no influence, so a slow test run cannot make a timer expire.
    TimePoint GetCurrentTime() const override { return now_; }

    void Settle()
    {
        // Delivering one event may raise others, so the rounds go on instead of stopping after the
        // first. The number is a bound: a chain that needs more than 64 steps is not finished by
        // one call.
        for (int i = 0; i < 64; ++i) {
            RaiseEvent(nullptr, idle_, 0, 0, nullptr);  // makes the poll time-out 0
            DispatchStep();
        }
    }

    // Moves the clock forward, delivering every event that falls due on the way.
    void Advance(std::chrono::milliseconds duration)
    {
        const TimePoint end = now_ + duration;
        for (;;) {
            Settle();
            const int timeout = NextTimeoutMillisec();
            // A negative time-out means that no timer is pending. Take Advance(50ms) with a timer
            // due in 20 ms that rearms itself: the clock goes to 20, then to 40, and since 60
            // would lie past the end, it is set to 50 and the call returns.
            if (timeout < 0 || now_ + std::chrono::milliseconds(timeout) > end) {
                // Ending on the requested time, not on the last due event, makes consecutive calls
                // add up exactly. The second Settle delivers what became due through this last
                // move.
                now_ = end;
                Settle();
                return;
            }
            // A time-out of 0 still moves the clock by 1 ms; without that, an event that stays due
            // after Settle would keep the loop at the same instant forever.
            now_ += std::chrono::milliseconds(timeout > 0 ? timeout : 1);
        }
    }

private:
    // Starting at one hour leaves room to subtract shorter spans without reaching a time before
    // the clock's epoch.
    TimePoint now_{std::chrono::hours(1)};
    std::shared_ptr<IdleMachine> idle_ = std::make_shared<IdleMachine>();
};

// Real time plus an offset the test can jump forward.
class JumpClockDispatcher : public fsm::EventDispatcher {
public:
    JumpClockDispatcher() : fsm::EventDispatcher("TestDispatcher", true) {}
    TimePoint GetCurrentTime() const override
    {
        // The steady clock cannot run backwards, so only a change of the offset makes time jump.
        // The sum is formed on each call, so a newly stored offset shows at the next reading.
        return TimePoint(std::chrono::steady_clock::now().time_since_epoch()) + offset.load();
    }
    // Storing a value replaces the earlier jump; a further jump has to be added to the current
    // value. Atomic, so that it can be changed while another thread reads the clock.
    std::atomic<std::chrono::nanoseconds> offset{std::chrono::nanoseconds(0)};
};

// Keeps the loop turning so that a test can check its conditions between polls.
class Ticker : public fsm::Fsm {
public:
    Ticker() : fsm::Fsm("Ticker") {}
    void Begin(const std::shared_ptr<fsm::EventDispatcher>& dispatcher)
    {
        // The dispatcher has to be known before the first timer is raised. With no parent given,
        // this machine has nobody to report to.
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&Ticker::Tick, "Tick");
        RaiseTimerEvent(0, 0, 20);
    }
    void OnTerminate() override {}

private:
    // Each timer raises the next one, so one is pending as long as the machine runs. Without it, a
    // poll with nothing due could wait while a condition on another thread's state goes unchecked.
    void Tick(int, int) { RaiseTimerEvent(0, 0, 20); }
};

// The parent of the machine under test: records each report and its payload.
class ReportRecorder : public fsm::Fsm {
public:
    struct Report {
        int eventId;
        int info;
        // Shared, so that copies of a report refer to the same payload.
        std::shared_ptr<fsm::FsmEventData> data;
    };

    ReportRecorder() : fsm::Fsm("ReportRecorder") { SetFsmState(&ReportRecorder::Record, "Record"); }
    void OnTerminate() override {}

    std::vector<Report> reports;

    // Keeps the order of arrival but drops event ids and payloads; use `reports` where the sender
    // matters.
    std::vector<int> Infos() const
    {
        std::vector<int> infos;
        for (const auto& report : reports) infos.push_back(report.info);
        return infos;
    }

private:
    void Record(int eventId, int eventInfo)
    {
        std::shared_ptr<fsm::FsmEventData> data;
        // The payload belongs to the dispatcher just for the current delivery, so it is moved out
        // here. Without a dispatcher the report is still recorded, with null data.
        if (auto dispatcher = GetDispatcher()) data = std::move(dispatcher->currentEventData);
        reports.push_back({eventId, eventInfo, std::move(data)});
    }
};

// A connector factory that the machines under test only hand on to their communicator.
class PassedOnConnectorFactory : public oska::session_handler::ZeoConnectorFactoryIf {
public:
    std::shared_ptr<zeo_connector::ZeoConnector> Create(
        zeo_connector::ZeoSessionCallbackIf*, zeo_connector::ZeoPubSubCallbackIf*) const override
    {
        // Null is enough, because the fake communicator factory stores this factory and does not
        // call it.
        return nullptr;
    }
};

// A communicator whose reports the test raises by hand.
class FakePubSubCommunicator : public oska::session_handler::OskaPubSubCommunicatorIf {
public:
    FakePubSubCommunicator() : OskaPubSubCommunicatorIf("FakePubSubCommunicator")
    {
        SetFsmState(&FakePubSubCommunicator::Running, "Running");
    }

    bool startResult = true;
    bool publishResult = true;
    bool subscribeResult = true;
    bool urlResult = true;
    std::vector<std::string> calls;
    std::vector<std::vector<unsigned char>> payloads;
    bool stopped = false;

    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
        int reportId) override
    {
        calls.push_back("Start " + std::to_string(reportId));
        // Hands over the parent and the report id that Report relies on, so a test must not call
        // Report before Start.
        SetupFsm(std::move(dispatcher), std::move(parent), reportId);
        // A start that is to fail stops the machine again, so that it does not stay set up behind
        // a false result.
        if (!startResult) StopFsm();
        return startResult;
    }
    bool Publish(const std::string& oid, const std::string& messageType, std::vector<unsigned char> payload) override
    {
        calls.push_back("Publish " + oid + " " + messageType);
        // Kept apart from the text log: the nth payload belongs to the nth Publish entry, not to
        // the nth call.
        payloads.push_back(std::move(payload));
        return publishResult;
    }
    bool Subscribe(const std::string& oid) override
    {
        calls.push_back("Subscribe " + oid);
        return subscribeResult;
    }
    bool GetBrokerUrl() override
    {
        calls.push_back("GetBrokerUrl");
        return urlResult;
    }
    void OnTerminate() override { stopped = true; }

    // Reports to the parent as the real communicator would.
    void Report(int info, std::unique_ptr<fsm::FsmEventData> data = nullptr)
    {
        // Queued, not called directly, so the parent handles it during a later dispatch step,
        // outside the test's own call.
        RaiseEvent(target, targetEventId, info, std::move(data));
    }

private:
    void Running(int, int) {}
};

class FakePubSubCommunicatorFactory : public oska::session_handler::PubSubCommunicatorFactoryIf {
public:
    mutable std::shared_ptr<FakePubSubCommunicator> last;
    mutable std::shared_ptr<oska::session_handler::ZeoConnectorFactoryIf> connectorFactory;
    std::function<void(FakePubSubCommunicator&)> configure;

    std::shared_ptr<oska::session_handler::OskaPubSubCommunicatorIf> Create(
        std::shared_ptr<oska::session_handler::ZeoConnectorFactoryIf> factory) const override
    {
        // Kept so that a test can check which connector factory the machine passed on.
        connectorFactory = std::move(factory);
        last = std::make_shared<FakePubSubCommunicator>();
        if (configure) configure(*last);
        return last;
    }
};

// Answers with preset values and does no cryptography. The lists are filled by several methods in
// call order, so an index counts across them: after CreateDH1Message and HandleDH2Message,
// hostnames[1] comes from the second call, while messages[0] is already the DH2, since creating a
// DH1 records no message.
class FakeMessageFactory : public oska::session_handler::MessageFactoryIf {
public:
    using OskaReturnCodes = oska::session_handler::OskaReturnCodes;
    using TimeStamp = oska::session_handler::TimeStamp;

    std::vector<unsigned char> dh1{0xd1};
    std::vector<unsigned char> dh3{0xd3};
    OskaReturnCodes dh2Result = OskaReturnCodes::eOk;
    OskaReturnCodes dh0Result = OskaReturnCodes::eOk;
    // Stays as the test sets it; HandleDH2Message does not clear it.
    bool awaitingDh2 = true;
    std::vector<std::string> calls;
    std::vector<std::vector<unsigned char>> messages;
    std::vector<TimeStamp> times;
    std::vector<std::string> hostnames;
    std::chrono::nanoseconds jitter{0};
    std::chrono::nanoseconds freshness{0};
    int abandoned = 0;

    void AbandonAgreement() override { ++abandoned; }

    OskaReturnCodes HandleDH0Message(std::vector<unsigned char> message, TimeStamp authenticTime,
        std::chrono::nanoseconds jitterIn, std::chrono::nanoseconds freshnessIn) override
    {
        calls.push_back("HandleDH0Message");
        messages.push_back(std::move(message));
        times.push_back(authenticTime);
        jitter = jitterIn;
        freshness = freshnessIn;
        return dh0Result;
    }
    std::vector<unsigned char> CreateDH1Message(unsigned int masterSessionId, unsigned int primaryMasterSessionId,
        TimeStamp timestamp, const std::string& brokerHostname) override
    {
        calls.push_back("CreateDH1Message " + std::to_string(masterSessionId) + " " +
                        std::to_string(primaryMasterSessionId));
        times.push_back(timestamp);
        hostnames.push_back(brokerHostname);
        return dh1;
    }
    OskaReturnCodes HandleDH2Message(unsigned int masterSessionId, std::vector<unsigned char> message,
        const std::string& brokerHostname, TimeStamp authenticTime) override
    {
        calls.push_back("HandleDH2Message " + std::to_string(masterSessionId));
        times.push_back(authenticTime);
        messages.push_back(std::move(message));
        hostnames.push_back(brokerHostname);
        return dh2Result;
    }
    bool IsAwaitingDH2() const override { return awaitingDh2; }
    std::vector<unsigned char> CreateDH3Message(unsigned int masterSessionId,
        const std::string& brokerHostname) const override
    {
        // The interface makes this method const, yet the call has to be logged. Casting the const
        // away is valid only as long as the fake itself is not created as a const object.
        const_cast<FakeMessageFactory*>(this)->calls.push_back("CreateDH3Message " + std::to_string(masterSessionId));
        const_cast<FakeMessageFactory*>(this)->hostnames.push_back(brokerHostname);
        return dh3;
    }
};

class FakeIdProvider : public oska::session_handler::OskaSessionIdProviderIf {
public:
    // Stands still until the test changes it, so time stamps passed to the message factory can be
    // compared exactly.
    oska::session_handler::TimeStamp now{std::chrono::nanoseconds(std::chrono::seconds(1800000000))};
    oska::session_handler::TimeStamp GetCurrentTime() override { return now; }
};

// Builds the event data for Report that stands for a received publish; oid and payload are moved
// into it.
inline std::unique_ptr<fsm::FsmEventData> Message(std::string oid, std::vector<unsigned char> payload)
{
    return std::make_unique<oska::session_handler::OskaPubSubCommunicatorIf::PublishEventData>(std::move(oid),
        std::move(payload));
}

inline std::unique_ptr<fsm::FsmEventData> Url(std::string url)
{
    return std::make_unique<oska::session_handler::OskaPubSubCommunicatorIf::UrlEventData>(std::move(url));
}

}  // namespace oska_test

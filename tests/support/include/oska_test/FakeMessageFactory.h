#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/TimeStamp.h"

namespace oska_test {

// Records every call with its arguments and answers as the test sets: the DH1 and DH3 it
// builds (empty: not built), the results of handling DH0 (with its refusal) and DH2, whether it still waits
// for a DH2, and how often an agreement was abandoned.
class FakeMessageFactory : public oska::session_handler::MessageFactoryIf {
public:
    using OskaReturnCodes = oska::session_handler::OskaReturnCodes;
    using TimeStamp = oska::session_handler::TimeStamp;

    OskaReturnCodes HandleDH0Message(std::vector<unsigned char> message, TimeStamp authenticTime,
                                     std::chrono::nanoseconds jitterIn, std::chrono::nanoseconds freshnessIn) override {
        calls.emplace_back("HandleDH0Message");
        messages.push_back(std::move(message));
        times.push_back(authenticTime);
        jitter = jitterIn;
        freshness = freshnessIn;
        return dh0Result;
    }
    std::vector<unsigned char> CreateDH1Message(unsigned int masterSessionId, unsigned int primaryMasterSessionId,
                                                TimeStamp timestamp, const std::string& brokerHostname) override {
        calls.push_back("CreateDH1Message " + std::to_string(masterSessionId) + " " +
                        std::to_string(primaryMasterSessionId));
        times.push_back(timestamp);
        hostnames.push_back(brokerHostname);
        return dh1;
    }
    OskaReturnCodes HandleDH2Message(unsigned int masterSessionId, std::vector<unsigned char> message,
                                     const std::string& brokerHostname, TimeStamp authenticTime) override {
        calls.push_back("HandleDH2Message " + std::to_string(masterSessionId));
        times.push_back(authenticTime);
        messages.push_back(std::move(message));
        hostnames.push_back(brokerHostname);
        return dh2Result;
    }
    std::optional<oska::session_handler::Dh0Refusal> LastDh0Refusal() const override { return dh0Refusal; }
    bool IsAwaitingDH2() const override { return awaitingDh2; }
    void AbandonAgreement() override { ++abandoned; }
    std::vector<unsigned char> CreateDH3Message(unsigned int masterSessionId,
                                                const std::string& brokerHostname) const override {
        calls.push_back("CreateDH3Message " + std::to_string(masterSessionId));
        hostnames.push_back(brokerHostname);
        return dh3;
    }

    std::vector<unsigned char> dh1{0xd1};
    std::vector<unsigned char> dh3{0xd3};
    OskaReturnCodes dh0Result = OskaReturnCodes::eOk;
    std::optional<oska::session_handler::Dh0Refusal> dh0Refusal;  // why a refused DH0 was refused
    OskaReturnCodes dh2Result = OskaReturnCodes::eOk;
    bool awaitingDh2 = true;
    int abandoned = 0;

    // What the factory was given, in call order (CreateDH3Message is const in the interface).
    mutable std::vector<std::string> calls;
    std::vector<std::vector<unsigned char>> messages;
    std::vector<TimeStamp> times;
    mutable std::vector<std::string> hostnames;
    std::chrono::nanoseconds jitter{0};
    std::chrono::nanoseconds freshness{0};
};

}  // namespace oska_test

// The time simulator serves a fleet: every vehicle keeps one WebSocket open for as long as it
// runs, and each holds one of the simulator's connection threads.
#include <gtest/gtest.h>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "oska_test/ChildProcess.h"
#include "oska_test/Network.h"
#include "oska_test/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Opens a WebSocket and subscribes to the current time, as the vehicle's time client does.
std::unique_ptr<Poco::Net::WebSocket> Subscribe(std::uint16_t port, int number) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    socket->setReceiveTimeout(Poco::Timespan(10, 0));
    const std::string subscribe = R"({"action":"subscribe","subscriptionId":"s)" + std::to_string(number) +
                                  R"(","resource":"times","id":"current"})";
    socket->sendFrame(subscribe.data(), static_cast<int>(subscribe.size()), Poco::Net::WebSocket::FRAME_TEXT);
    return socket;
}

// The next text frame, or empty when none came within the socket's receive time-out.
std::string NextText(Poco::Net::WebSocket& socket) {
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    try {
        const int n = socket.receiveFrame(buffer, flags);
        return std::string(buffer.begin(), static_cast<std::size_t>(n));
    } catch (const Poco::Exception&) {
        return {};
    }
}

TEST(TimeSimCapacity, ServesMoreThanSixtyFourWebSocketsAtOnce) {
    oska_test::TempDir dir("time-sim-capacity");
    const auto port = oska_test::FreeLoopbackPort();
    oska_test::ChildProcess sim({OSKA_TIME_SIM_BINARY, {"--port", std::to_string(port)}, {}, dir / "time-sim.log"});
    ASSERT_TRUE(sim.WaitForLog("up to 1024 connections", 10s)) << sim.Log();
    constexpr int kVehicles = 150;  // the old pool stopped at 64 connections

    std::vector<std::unique_ptr<Poco::Net::WebSocket>> sockets;
    for (int i = 0; i < kVehicles; ++i) {
        ASSERT_NO_THROW(sockets.push_back(Subscribe(port, i))) << "connection " << i << "\n" << sim.Log();
    }

    // Every one of them, the first as the last, gets the pushes of the current time.
    for (int i = 0; i < kVehicles; ++i) {
        const std::string change = NextText(*sockets[static_cast<std::size_t>(i)]);
        EXPECT_NE(change.find(R"("subscriptionId":"s)" + std::to_string(i) + "\""), std::string::npos)
            << "connection " << i << ": '" << change << "'";
    }
    sockets.clear();
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.WaitExitCode(10s), 0) << sim.Log();
}

// Under an open-file limit too low for the connections asked for (and a hard limit that does
// not let it raise its own), it serves as many as the limit leaves room for and says so.
TEST(TimeSimCapacity, FitsTheConnectionsIntoTheOpenFileLimit) {
    oska_test::TempDir dir("time-sim-limit");
    const auto port = oska_test::FreeLoopbackPort();
    oska_test::ChildProcess sim({"/bin/sh",
                                 {"-c", "ulimit -n 200 && exec \"$0\" \"$@\"", OSKA_TIME_SIM_BINARY, "--port",
                                  std::to_string(port), "--max-connections", "1024"},
                                 {},
                                 dir / "time-sim.log"});
    ASSERT_TRUE(sim.WaitForLog("listening on", 10s)) << sim.Log();
    EXPECT_NE(sim.Log().find("open file limit 200: serving at most 68 connections instead of 1024"), std::string::npos)
        << sim.Log();
    EXPECT_NE(sim.Log().find("up to 68 connections"), std::string::npos) << sim.Log();
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.WaitExitCode(10s), 0) << sim.Log();
}

}  // namespace

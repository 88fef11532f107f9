/*
 * Points the service-manager setting at a socket the test itself listens on and checks which
 * datagrams the state, status and supervision reports put on it. The setting is shared by all
 * reporting calls, so a test configures it first, then reports, then reads the socket. One
 * parameterised suite covers delivery over a path and an abstract name, a single test covers the
 * unset case, and another suite covers sockets that cannot be reached.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "ara/exec/ApplicationClient.h"
#include "ara/phm/Phm_client.h"
#include "ara/phm/SupervisionEntity.h"
#include "oska_test/NotifySocket.h"
#include "oska_test/TempDir.h"

namespace {

using namespace std::chrono_literals;

class ServiceManagerNotification_test : public ::testing::Test {
protected:
    // The setting is not held by the fixture and would outlive it, so it is cleared here;
    // otherwise the next test would report to a socket that is already gone.
    void TearDown() override { ara::exec::ConfigureServiceManager(""); }

    // A name in the abstract namespace no other process of the machine uses.
    static std::string AbstractName(const std::string& what) {
        // The process id keeps test runs going on side by side apart, and `what` separates names
        // within one run.
        return "@oska-notify-test-" + std::to_string(::getpid()) + "-" + what;
    }

    oska_test::TempDir dir_;
    ara::exec::ApplicationClient client_;
    // Must stay declared before entity_, which is constructed from it.
    ara::phm::Phm_client phm_{"oska/1"};
    ara::phm::SupervisionEntity entity_{phm_};
};

struct SocketCase {
    const char* name;
    bool abstract;
};

class NotificationSocket_test : public ServiceManagerNotification_test,
                                public ::testing::WithParamInterface<SocketCase> {};

// Every message arrives as one datagram, exactly as sent, in the order sent.
TEST_P(NotificationSocket_test, EveryNotificationArrivesAsSent) {
    oska_test::NotifySocket manager(GetParam().abstract ? std::filesystem::path(AbstractName(GetParam().name))
                                                        : dir_ / "notify.sock");
    ara::exec::ConfigureServiceManager(manager.Path());

    EXPECT_EQ(client_.ReportApplicationState(ara::exec::ApplicationState::kRunning), 0);
    EXPECT_NO_THROW(entity_.CheckpointReached(7, 3));
    // A newline separates assignments in the notify protocol, so the one in this text has to
    // arrive as a space or the rest would be read as a second assignment.
    EXPECT_EQ(ara::exec::ReportStatusText("Waiting for DH0\nsince 12:00"), 0);
    EXPECT_EQ(client_.ReportApplicationState(ara::exec::ApplicationState::kTerminating), 0);

    EXPECT_EQ(manager.Receive(2s), "READY=1");
    EXPECT_EQ(manager.Receive(2s), "WATCHDOG=1");
    EXPECT_EQ(manager.Receive(2s), "STATUS=Waiting for DH0 since 12:00");
    EXPECT_EQ(manager.Receive(2s), "STOPPING=1");
    // Polls without waiting: a fifth datagram would mean that some report was sent twice or split.
    EXPECT_EQ(manager.Receive(0ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Names, NotificationSocket_test,
                         ::testing::Values(SocketCase{"path", false}, SocketCase{"abstract", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Without NOTIFY_SOCKET (not started by a service manager) every report succeeds without
// effect, as sd_notify documents it.
TEST_F(ServiceManagerNotification_test, WithoutASocketEveryReportIsANoOp) {
    // Listens but is not configured, so anything it receives was sent without a configured socket.
    oska_test::NotifySocket bystander(dir_ / "bystander.sock");
    ara::exec::ConfigureServiceManager("");

    EXPECT_EQ(client_.ReportApplicationState(ara::exec::ApplicationState::kRunning), 0);
    EXPECT_NO_THROW(entity_.CheckpointReached(7, 3));
    EXPECT_EQ(ara::exec::ReportStatusText("idle"), 0);
    EXPECT_EQ(client_.ReportApplicationState(ara::exec::ApplicationState::kTerminating), 0);
    EXPECT_EQ(bystander.Receive(0ms), std::nullopt);
}

struct FailureCase {
    const char* name;
    std::string socket;  // relative to the test's directory unless it starts with '/' or '@'
    // A positive errno value; the reports return it negated.
    int error;
};

class NotificationFailure_test : public ServiceManagerNotification_test,
                                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NotificationFailure_test, AnUnusableSocketIsANamedError) {
    std::string socket = GetParam().socket;
    // The test's directory does not exist yet when the parameters are built, so "dir:absent.sock"
    // is resolved here to absent.sock inside it. A plain "notify.sock" passes unchanged, because
    // being relative is what that case tests.
    if (socket.rfind("dir:", 0) == 0) socket = (dir_ / socket.substr(4)).string();
    ara::exec::ConfigureServiceManager(socket);

    EXPECT_EQ(client_.ReportApplicationState(ara::exec::ApplicationState::kRunning), -GetParam().error);
    EXPECT_EQ(ara::exec::ReportStatusText("idle"), -GetParam().error);
    // The same failure surfaces as an exception here, not as a negative return value.
    EXPECT_THROW(entity_.CheckpointReached(7, 3), std::runtime_error);
}

// The long path has 121 characters, more than the 108 bytes Linux has for a socket address. A
// missing path gives ENOENT, while an abstract name without a listener has no file to miss and
// gives ECONNREFUSED.
INSTANTIATE_TEST_SUITE_P(Sockets, NotificationFailure_test,
                         ::testing::Values(FailureCase{"Relative", "notify.sock", EINVAL},
                                           FailureCase{"TooLongForAnAddress", "/" + std::string(120, 'n'), EINVAL},
                                           FailureCase{"NobodyListensAtThePath", "dir:absent.sock", ENOENT},
                                           FailureCase{"NobodyListensInTheAbstractNamespace",
                                                       "@oska-notify-test-nobody", ECONNREFUSED}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

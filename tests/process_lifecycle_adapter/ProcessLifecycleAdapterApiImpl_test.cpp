#include "process_lifecycle_adapter/ProcessLifecycleAdapterApiImpl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "oska_test/LogCapture.h"
#include "oska_test/NotifySocket.h"
#include "oska_test/TempDir.h"

namespace process_lifecycle_adapter {
namespace {

using namespace std::chrono_literals;
using hvl_logging::EHVLLogLevel;

constexpr const char* kName = "oska-session-service";

// Varies just the two values from which the alive time is derived; the defaults 10 and 2 give 10 /
// 2 = 5. The section header is optional to the reader, as several cases below leave it out and
// still get as far as the key they test.
std::string ValidIni(const std::string& cycle = "10", const std::string& indications = "2") {
    return "[phm]\ninstance-id = oska/1\nsupervision-entity-id = 7\ncheckpoint-id = 3\nsupervision-cycle = " + cycle +
           "\nexpected-alive-indications = " + indications + "\n";
}

// Runs every case against the real platform layer, with the health-supervision file and
// the service manager socket of the test.
class ProcessLifecycleAdapterApiImpl_test : public ::testing::Test {
protected:
    void SetUp() override { ara::exec::ConfigureServiceManager(notify_.Path()); }
    void TearDown() override { ara::exec::ConfigureServiceManager(""); }
    void WriteIni(const std::string& content) { oska_test::WriteFile(iniPath_, content); }
    std::vector<std::string> ConfigurationWarnings() const {
        std::vector<std::string> warnings;
        for (const auto& text : log_.Texts()) {
            if (text.rfind("Configuration parameter", 0) == 0) warnings.push_back(text);
        }
        return warnings;
    }

    oska_test::LogCapture log_;
    oska_test::TempDir dir_;
    std::filesystem::path iniPath_ = dir_ / "phm.ini";
    oska_test::NotifySocket notify_{dir_ / "notify.sock"};
    ProcessLifecycleAdapterApiImpl sut_{LifecycleSettings{iniPath_}};
};

// One configuration file with its expected outcome. The warning holds the part of the record after
// the opening quote, so it starts with the key, closes the quote and ends with the reason; the
// test adds the text around it.
struct ConfigCase {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::string warning;                 // empty: the configuration is valid
    // Cycle divided by indications as integers, and 0 for every rejected file.
    unsigned short aliveTime;
};

class ConfigurationFile_test : public ProcessLifecycleAdapterApiImpl_test,
                               public ::testing::WithParamInterface<ConfigCase> {};

// Initialize alone is enough here: it validates the file and fixes the alive time, so no case
// needs Start.
TEST_P(ConfigurationFile_test, ValidatesKeysInOrderAndDerivesTheAliveTime) {
    const auto& param = GetParam();
    if (param.content) WriteIni(*param.content);

    sut_.Initialize(kName);

    EXPECT_TRUE(log_.Contains("Config path " + iniPath_.string(), EHVLLogLevel::kWarning));
    if (param.warning.empty()) {
        EXPECT_TRUE(ConfigurationWarnings().empty()) << ::testing::PrintToString(ConfigurationWarnings());
    } else {
        // Only the first bad key is reported; later keys are not examined.
        EXPECT_EQ(ConfigurationWarnings(),
                  std::vector<std::string>{"Configuration parameter \"" + param.warning + " for component " + kName});
    }
    // Checked for bad files as well, since 0 is the value that keeps supervision from starting.
    EXPECT_EQ(sut_.GetIAmAliveTime(), param.aliveTime);
}

const std::string kInvalidSeId = "supervision-entity-id\" was invalid";

// "+12abc" reads as 12, and 12 / 3 gives 4, while 5 / 10 truncates to 0. 65536 is one above the
// 16-bit maximum. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, so its rejection
// shows that the range is checked on the wider value. The non-ASCII and over-long lines follow a
// complete set of valid keys, yet the first key is reported as not found: one bad line discards
// the whole file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationFile_test,
    ::testing::Values(
        ConfigCase{"TenCyclesTwoIndications", ValidIni(), "", 5},
        ConfigCase{"IntegerDivisionToZero", ValidIni("5", "10"), "", 0},
        ConfigCase{"ZeroIndications", ValidIni("10", "0"), "", 0},
        ConfigCase{"SignAndTrailingTextAccepted", ValidIni("+12abc", "3"), "", 4},
        ConfigCase{"NoFile", std::nullopt, "instance-id\" not found from INI file", 0},
        ConfigCase{"MissingCheckpoint",
                   "instance-id=i\nsupervision-entity-id=1\nsupervision-cycle=10\nexpected-alive-indications=2\n",
                   "checkpoint-id\" not found from INI file", 0},
        ConfigCase{"EntityIdAbove65535", "instance-id=i\nsupervision-entity-id=65536\n", kInvalidSeId, 0},
        ConfigCase{"EntityIdNegative", "instance-id=i\nsupervision-entity-id=-1\n", kInvalidSeId, 0},
        ConfigCase{"EntityIdWithoutDigits", "instance-id=i\nsupervision-entity-id=abc\n", kInvalidSeId, 0},
        ConfigCase{"EntityIdBeyond32Bits", "instance-id=i\nsupervision-entity-id=4294967297\n", kInvalidSeId, 0},
        ConfigCase{"IndicationsBeyond64Bits", ValidIni("10", "99999999999999999999"),
                   "expected-alive-indications\" was invalid", 0},
        ConfigCase{"CycleNonNumeric", ValidIni("ten", "2"), "supervision-cycle\" was invalid", 0},
        ConfigCase{"NonAsciiFile", ValidIni() + "# \xC3\xA4\n", "instance-id\" not found from INI file", 0},
        ConfigCase{"OverLongLine", ValidIni() + "#" + std::string(2000, 'x') + "\n",
                   "instance-id\" not found from INI file", 0}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(ProcessLifecycleAdapterApiImpl_test, ReportsRunningChecksInAndReportsTerminating) {
    WriteIni(ValidIni());

    sut_.Initialize(kName);
    // Ready is sent by Initialize, before Start. Receiving each message before making the next
    // call ties it to the call that caused it.
    EXPECT_EQ(notify_.Receive(2s), "READY=1");
    sut_.Start();
    sut_.IAmAlive();
    EXPECT_EQ(notify_.Receive(2s), "WATCHDOG=1");
    sut_.Terminating();
    EXPECT_EQ(notify_.Receive(2s), "STOPPING=1");

    EXPECT_TRUE(log_.ContainsExactly("Create Phm_client oska/1"));
    // An empty text combined with a level asks for any record at that level.
    EXPECT_FALSE(log_.Contains("", EHVLLogLevel::kError));
}

// A missing file does not stop start-up: ready is still reported, and IAmAlive logs an error
// instead of sending.
TEST_F(ProcessLifecycleAdapterApiImpl_test, WithoutConfigurationStartsNoSupervision) {
    sut_.Initialize(kName);
    sut_.Start();
    sut_.IAmAlive();

    EXPECT_TRUE(
        log_.Contains(std::string("ProcessLifecycleAdapter::Reading application configuration failed for ") + kName,
                      EHVLLogLevel::kError));
    EXPECT_TRUE(log_.Contains("IAmAlive called, the mSupervisionEntity has not been created", EHVLLogLevel::kError));
    EXPECT_EQ(notify_.Receive(2s), "READY=1");
    EXPECT_EQ(notify_.Receive(100ms), std::nullopt);
}

// Alive indications go over one socket kept for the process, yet to wherever NOTIFY_SOCKET
// points at the time, as every other notification.
TEST_F(ProcessLifecycleAdapterApiImpl_test, AliveIndicationsFollowTheServiceManagerSocket) {
    WriteIni(ValidIni());
    sut_.Initialize(kName);
    ASSERT_EQ(notify_.Receive(2s), "READY=1");
    sut_.Start();

    oska_test::NotifySocket moved(dir_ / "moved.sock");
    for (oska_test::NotifySocket* current : {&notify_, &moved, &notify_}) {
        ara::exec::ConfigureServiceManager(current->Path());
        sut_.IAmAlive();
        EXPECT_EQ(current->Receive(2s), "WATCHDOG=1") << current->Path();
    }
    ara::exec::ConfigureServiceManager("");
    sut_.IAmAlive();
    EXPECT_EQ(notify_.Receive(100ms), std::nullopt);
    EXPECT_EQ(moved.Receive(100ms), std::nullopt);
    EXPECT_FALSE(log_.Contains("CheckpointReached exception"));
}

TEST_F(ProcessLifecycleAdapterApiImpl_test, FailedNotificationsAreLoggedAndStartUpGoesOn) {
    WriteIni(ValidIni());
    ara::exec::ConfigureServiceManager((dir_ / "nobody-listens.sock").string());

    sut_.Initialize(kName);
    sut_.Start();
    sut_.IAmAlive();

    EXPECT_TRUE(log_.Contains("ReportApplicationState to kRunning failed.", EHVLLogLevel::kError));
    EXPECT_TRUE(
        log_.Contains("ProcessLifecycleAdapterApiImpl::IAmAlive, CheckpointReached exception: ", EHVLLogLevel::kDebug));
    EXPECT_EQ(sut_.GetIAmAliveTime(), 5);
}

TEST_F(ProcessLifecycleAdapterApiImpl_test, OutsideAServiceManagerNotificationsSucceedWithoutEffect) {
    WriteIni(ValidIni());
    ara::exec::ConfigureServiceManager("");

    sut_.Initialize(kName);
    sut_.Start();
    sut_.IAmAlive();
    sut_.Terminating();

    EXPECT_FALSE(log_.Contains("", EHVLLogLevel::kError));
    EXPECT_FALSE(log_.Contains("CheckpointReached exception"));
}

// Keeps each forwarded request with its sequence number, so a test can tell which ones got through
// and in what order.
class StateUser : public ProcessLifecycleAdapterStateCallbackIf {
public:
    void ProcessLifecycleAdapterStateChangeRequested(ProcessState state, unsigned int sequence) override {
        requests.emplace_back(state, sequence);
    }
    std::vector<std::pair<ProcessState, unsigned int>> requests;
};

TEST_F(ProcessLifecycleAdapterApiImpl_test, StateManagementRequestsAndConfirmations) {
    StateUser user;
    // Passing a callback object is what makes Initialize create the component client; with the
    // name alone there is none, as the next test shows.
    sut_.Initialize(kName, &user);
    auto* client = sut_.GetComponentClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ComponentName(), kName);

    // Request 11 is passed on to the user. Request 12 names a state that is not accepted and ends
    // in a log record. Confirmation 13 reaches the client, while 14 carries the value 3, which is
    // refused, so 13 stays the last confirmation.
    client->RequestComponentState(11, "kPrepSD");
    client->RequestComponentState(12, "kOff");
    sut_.StateChanged(ProcessState::kOn, 13);
    sut_.StateChanged(static_cast<ProcessState>(3), 14);

    EXPECT_EQ(user.requests, (std::vector<std::pair<ProcessState, unsigned int>>{{ProcessState::kPrepSD, 11}}));
    EXPECT_TRUE(log_.ContainsExactly("ProcessLifecycleAdapterApiImpl::StateChangeRequested new state: kPrepSD"));
    EXPECT_TRUE(
        log_.ContainsExactly("ProcessLifecycleAdapterApiImpl::StateChangeRequested, Invalid state requested: kOff"));
    EXPECT_TRUE(log_.ContainsExactly("ProcessLifecycleAdapterApiImpl::StateChanged: 1 seq: 13"));
    EXPECT_TRUE(log_.ContainsExactly("ProcessLifecycleAdapterApiImpl::StateChanged: Invalid state: 3"));
    const auto confirmation = client->LastConfirmation();
    ASSERT_TRUE(confirmation.has_value());
    EXPECT_EQ(confirmation->sequence, 13u);
    EXPECT_EQ(confirmation->state, "kOn");
    EXPECT_EQ(confirmation->result, 0);
}

TEST_F(ProcessLifecycleAdapterApiImpl_test, StateChangedWithoutComponentClientIsAnError) {
    sut_.Initialize(kName);

    sut_.StateChanged(ProcessState::kPrepSD, 1);

    EXPECT_TRUE(log_.ContainsExactly(
        "ProcessLifecycleAdapterApiImpl::StateChanged: Component Client uninitialized, cannot notify new state"));
}

TEST_F(ProcessLifecycleAdapterApiImpl_test, ComponentClientCreationFailureIsLogged) {
    StateUser user;

    // The empty name makes the creation fail. The error is logged, no exception leaves Initialize,
    // and the client stays null.
    sut_.Initialize("", &user);

    EXPECT_EQ(sut_.GetComponentClient(), nullptr);
    EXPECT_TRUE(log_.Contains("ProcessLifecycleAdapterApiImpl::Initialize could not create ComponentClient: ",
                              EHVLLogLevel::kError));
}

}  // namespace
}  // namespace process_lifecycle_adapter

// Runs the lifecycle adapter the way the service does until its session handler is
// wired: report running, wait for the termination callback (SIGTERM), release the
// adapter (which has reported terminating) and exit 0.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ara/exec/ApplicationClient.h"
#include "hvl_logging/HVLLogging.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"

namespace {

class Owner : public process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf {
public:
    void ProcessLifecycleAdapterTerminate() override {
        hvl_logging::HVLLogging::LogInfo("probe: terminate requested");
        {
            std::lock_guard lock(mutex_);
            terminate_ = true;
        }
        changed_.notify_all();
    }
    int ProcessLifecycleAdapterGetHealthStatus() override { return 0; }

    void WaitForTerminate() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return terminate_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool terminate_ = false;
};

// The probe's own environment, read at its root as the service reads its own.
std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main() {
    using hvl_logging::HVLLogging;
    ara::exec::ConfigureServiceManager(EnvironmentValue("NOTIFY_SOCKET"));
    HVLLogging::InitLogging("OSKA-SESSION");
    Owner owner;
    {
        process_lifecycle_adapter::ProcessLifecycleAdapter adapter(
            process_lifecycle_adapter::LifecycleSettings{EnvironmentValue("OSKA_PHM_INI")});
        const int result = adapter.Initialize("oska-session-service", &owner);
        HVLLogging::LogInfo(hvl_logging::HVLLogEntry("probe: initialized, result ") << result);
        owner.WaitForTerminate();
    }
    HVLLogging::LogInfo("probe: stopped");
    return 0;
}

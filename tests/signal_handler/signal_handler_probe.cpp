// Runs a SignalHandler until its stop callback has run, then destroys it and exits 0.
// With the argument "write-to-closed-pipe" it first writes into a pipe without reader,
// which makes the kernel raise SIGPIPE in this process.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "hvl_logging/HVLLogging.h"
#include "signal_handler/SignalHandler.h"

int main(int argc, char** argv) {
    using hvl_logging::HVLLogging;
    HVLLogging::InitLogging("PROBE");

    std::atomic<int> callbacks{0};
    {
        signal_handler::SignalHandler handler([&callbacks] {
            ++callbacks;
            HVLLogging::LogInfo("probe: stop callback");
        });
        HVLLogging::LogInfo("probe: ready");

        if (argc > 1 && std::string(argv[1]) == "write-to-closed-pipe") {
            int fds[2];
            if (::pipe(fds) != 0) return 2;
            ::close(fds[0]);
            const char byte = 'x';
            const auto written = ::write(fds[1], &byte, 1);
            HVLLogging::LogInfo(hvl_logging::HVLLogEntry("probe: write to closed pipe returned ")
                                << static_cast<long>(written));
        }

        while (callbacks == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    HVLLogging::LogInfo(hvl_logging::HVLLogEntry("probe: stopped after callbacks: ") << callbacks.load());
    return 0;
}

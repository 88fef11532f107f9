#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oska_test {

// A real child process started with posix_spawn. Standard output and standard error go
// to one log file; the environment is the test's own plus `env` (an empty value removes
// a variable). The process is killed (SIGKILL) on destruction if it still runs.
class ChildProcess {
public:
    struct Options {
        std::string program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::filesystem::path logFile;  // empty: inherit the test's output
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int signal) const;
    // Waits for the exit; returns the raw wait status, or nothing on time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Exit code when the process exited normally, -signal when a signal ended it,
    // nothing when it has not ended within the time-out.
    std::optional<int> WaitExitCode(std::chrono::milliseconds timeout);
    // The log so far (empty when the output was inherited).
    std::string Log() const;
    // Waits until the log contains `text`; false when the process ends or the time runs out.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);
    const std::filesystem::path& LogFile() const { return options_.logFile; }

private:
    Options options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `condition` every 10 ms until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace oska_test

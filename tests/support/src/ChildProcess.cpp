/*
 * Starts a program with posix_spawn and follows it until it has been reaped. The constructor
 * prepares environment, arguments, output and signal state; afterwards everything rests on
 * Running, which polls waitpid and stores the exit status once. Wait, WaitExitCode and WaitForLog
 * repeat that poll through WaitUntil, so a child's end is noticed only when one of these methods
 * is called.
 */
#include "oska_test/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "oska_test/TempDir.h"

extern char** environ;

namespace oska_test {

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (eq != nullptr) env[std::string(*entry, static_cast<std::size_t>(eq - *entry))] = eq + 1;
    }
    for (const auto& [name, value] : options_.env) {
        // An empty value removes an inherited variable instead of setting it to an empty string.
        if (value.empty())
            env.erase(name);
        else
            env[name] = value;
    }
    std::vector<std::string> envStrings;
    envStrings.reserve(env.size());
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);

    // argv and envp only point into options_ and envStrings, so those strings must stay unchanged
    // until posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back(options_.program.data());
    for (auto& arg : options_.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options_.logFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options_.logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The actions run in the order they were added: standard error copies the descriptor that
        // the open above has just put on standard output.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child starts with default signal dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags posix_spawn ignores the two signal sets, and the child would inherit
    // ignored and blocked signals from the test process.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, options_.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::runtime_error("cannot start " + options_.program + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        ::kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

bool ChildProcess::Running() {
    // Once waitpid has reaped the child, its pid may be given to another process, so the stored
    // status answers from then on.
    if (status_) return false;
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        status_ = status;
        return false;
    }
    // 0 means that the child has not ended yet. A waitpid error counts as not running, but leaves
    // status_ empty.
    return result == 0;
}

void ChildProcess::Signal(int signal) const {
    if (!status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    WaitUntil([this] { return !Running(); }, timeout);
    return status_;
}

std::optional<int> ChildProcess::WaitExitCode(std::chrono::milliseconds timeout) {
    auto status = Wait(timeout);
    if (!status) return std::nullopt;
    // An exit with code 3 gives 3, and death by SIGKILL gives -9, so the sign tells the two apart.
    // A time-out gives nothing.
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
    return std::nullopt;
}

std::string ChildProcess::Log() const { return options_.logFile.empty() ? std::string() : ReadFile(options_.logFile); }

bool ChildProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    bool found = WaitUntil([&] { return Log().find(text) != std::string::npos || !Running(); }, timeout);
    // The wait also ends when the child does, so the log is read once more: this tells the two
    // cases apart and catches text written just before the exit.
    return found && Log().find(text) != std::string::npos;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The condition is tested before the deadline, so even a zero time-out tests it once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace oska_test

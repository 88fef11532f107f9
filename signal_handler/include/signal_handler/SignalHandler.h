#pragma once

#include <functional>
#include <thread>

namespace signal_handler {

// Turns SIGTERM into a call of `stopCallback` on an ordinary thread; SIGPIPE is logged
// and otherwise ignored. The POSIX handler only writes the signal number as one byte
// into a pipe whose write end is process-wide, so signals reach the newest instance only.
// Each instance keeps its own write end for its stop message. The pipe is deliberately
// never closed: a late signal must not write into a descriptor number that has been
// reused.
class SignalHandler {
public:
    // Starts the signal thread and installs the handler for SIGTERM and SIGPIPE.
    // `stopCallback` must not be empty; it runs at most once, on the signal thread.
    explicit SignalHandler(std::function<void()> stopCallback);
    // Sends the stop message and joins the signal thread; must not run on that thread.
    ~SignalHandler();

    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    // Body of the signal thread.
    void HandleMessages();

private:
    std::function<void()> stopCallback_;
    int pipeReadFd_;
    int pipeWriteFd_;
    std::thread thread_;
};

// The POSIX signal handler: writes `signal` as one byte into the signal pipe.
void HandleSignal(int signal);

}  // namespace signal_handler

#include "signal_handler/SignalHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "hvl_logging/HVLLogging.h"

namespace signal_handler {

namespace {

// Write end of the signal pipe, shared with HandleSignal (a signal handler cannot reach
// an object). volatile sig_atomic_t is the type a handler may safely read.
volatile sig_atomic_t signalPipeWriteFd = -1;

void WriteMessage(int fd, int message) {
    if (fd < 0) return;
    const auto byte = static_cast<unsigned char>(message);
    // The write end is non-blocking: a full pipe drops the byte instead of hanging the
    // thread the kernel chose for the signal.
    ssize_t written;
    do {
        written = ::write(fd, &byte, 1);
    } while (written < 0 && errno == EINTR);
}

bool InstallHandler(int signal) {
    struct sigaction action {};
    action.sa_handler = HandleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

void HandleSignal(int signal) {
    // The interrupted code may be about to read errno.
    const int savedErrno = errno;
    WriteMessage(signalPipeWriteFd, signal);
    errno = savedErrno;
}

SignalHandler::SignalHandler(std::function<void()> stopCallback)
    : stopCallback_(std::move(stopCallback)), pipeReadFd_(-1), pipeWriteFd_(-1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        signalPipeWriteFd = fds[1];
        pipeReadFd_ = fds[0];
        pipeWriteFd_ = fds[1];
    }
    thread_ = std::thread(&SignalHandler::HandleMessages, this);
    if (!InstallHandler(SIGTERM)) {
        hvl_logging::HVLLogging::LogError("SignalHandler: Failed to set SIGTERM handler");
    }
    if (!InstallHandler(SIGPIPE)) {
        hvl_logging::HVLLogging::LogError("SignalHandler: Failed to set SIGPIPE handler");
    }
}

SignalHandler::~SignalHandler() {
    // Its own pipe: the process-wide write end may belong to a newer instance by now.
    WriteMessage(pipeWriteFd_, SIGRTMIN);
    if (thread_.joinable()) thread_.join();
    stopCallback_ = nullptr;
}

void SignalHandler::HandleMessages() {
    using hvl_logging::HVLLogging;
    while (true) {
        if (pipeReadFd_ < 0) {
            HVLLogging::LogError("SignalHandler: Invalid pipe descriptor");
            return;
        }
        unsigned char message = 0;
        ssize_t received;
        do {
            received = ::read(pipeReadFd_, &message, 1);
        } while (received < 0 && errno == EINTR);
        if (received != 1) {
            HVLLogging::LogError("SignalHandler: Error reading pipe");
            return;
        }
        HVLLogging::LogInfo(hvl_logging::HVLLogEntry("SignalHandler: Signal ")
                            << static_cast<int>(message) << " caught");
        if (message == SIGRTMIN) {
            HVLLogging::LogInfo("SignalHandler: STOP message received.");
            return;
        }
        if (message == SIGTERM) {
            HVLLogging::LogInfo("SignalHandler: SIGTERM received.");
            stopCallback_();
            return;
        }
    }
}

}  // namespace signal_handler

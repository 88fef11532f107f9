#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zulutil/ILogger.h"

namespace zulutil {

// One named worker thread that runs submitted tasks in submission order, one at a time.
// Tasks must not throw; an escaping exception is logged and the worker goes on.
class SingleThreadAsyncTaskExecutor {
public:
    SingleThreadAsyncTaskExecutor(std::string name, std::shared_ptr<ILogger> logger);
    ~SingleThreadAsyncTaskExecutor();
    SingleThreadAsyncTaskExecutor(const SingleThreadAsyncTaskExecutor&) = delete;
    SingleThreadAsyncTaskExecutor& operator=(const SingleThreadAsyncTaskExecutor&) = delete;

    void start();
    // Drops tasks not yet started, waits for the running one (also one run by
    // executeInlineIfIdle on another thread) and ends the worker. From the thread running
    // a task it only stops the loop (it cannot wait for itself).
    void shutdown();
    // False when the executor is not running; the task is then not run.
    [[nodiscard]] bool execute(std::function<void()> task);
    // Runs the task on the calling thread, before returning, when no task is running or
    // queued: that spares waking the worker. Otherwise queues it like execute(). Either
    // way tasks run one at a time, in the order they were handed over.
    [[nodiscard]] bool executeInlineIfIdle(std::function<void()> task);
    bool isRunning() const;
    const std::string& getName() const { return name_; }

private:
    void run();
    void runTask(const std::function<void()>& task) const;

    const std::string name_;
    std::shared_ptr<ILogger> logger_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool busy_ = false;             // a task runs, on the worker or inline
    std::thread::id inlineRunner_;  // the thread running a task inline, if any
    std::thread worker_;
};

}  // namespace zulutil

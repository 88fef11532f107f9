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

// One named worker thread that runs submitted tasks in submission order. Tasks must not
// throw; an escaping exception is logged and the worker goes on.
class SingleThreadAsyncTaskExecutor {
public:
    SingleThreadAsyncTaskExecutor(std::string name, std::shared_ptr<ILogger> logger);
    ~SingleThreadAsyncTaskExecutor();
    SingleThreadAsyncTaskExecutor(const SingleThreadAsyncTaskExecutor&) = delete;
    SingleThreadAsyncTaskExecutor& operator=(const SingleThreadAsyncTaskExecutor&) = delete;

    void start();
    // Drops tasks not yet started, waits for the running one and ends the worker. From
    // the worker itself it only stops the loop (it cannot wait for itself).
    void shutdown();
    // False when the executor is not running; the task is then not run.
    [[nodiscard]] bool execute(std::function<void()> task);
    bool isRunning() const;
    const std::string& getName() const { return name_; }

private:
    void run();

    const std::string name_;
    std::shared_ptr<ILogger> logger_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    std::thread worker_;
};

}  // namespace zulutil

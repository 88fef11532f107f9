#include "zulutil/SingleThreadAsyncTaskExecutor.h"

#include <pthread.h>

#include <exception>

namespace zulutil {

SingleThreadAsyncTaskExecutor::SingleThreadAsyncTaskExecutor(std::string name, std::shared_ptr<ILogger> logger)
    : name_(std::move(name)), logger_(std::move(logger)) {}

SingleThreadAsyncTaskExecutor::~SingleThreadAsyncTaskExecutor() { shutdown(); }

void SingleThreadAsyncTaskExecutor::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || worker_.joinable()) {
        return;
    }
    running_ = true;
    worker_ = std::thread([this] { run(); });
    // Thread names are limited to 15 characters; the name is a diagnostic aid only.
    pthread_setname_np(worker_.native_handle(), name_.substr(0, 15).c_str());
}

void SingleThreadAsyncTaskExecutor::shutdown() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        tasks_.clear();
        worker = std::move(worker_);
    }
    wake_.notify_all();
    if (!worker.joinable()) {
        return;
    }
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();  // the loop ends after the current task returns
    } else {
        worker.join();
    }
}

bool SingleThreadAsyncTaskExecutor::execute(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

bool SingleThreadAsyncTaskExecutor::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void SingleThreadAsyncTaskExecutor::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return !running_ || !tasks_.empty(); });
            if (!running_) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            if (logger_) {
                logger_->error(name_ + ": task failed: " + e.what());
            }
        } catch (...) {
            if (logger_) {
                logger_->error(name_ + ": task failed with an unknown exception");
            }
        }
    }
}

}  // namespace zulutil

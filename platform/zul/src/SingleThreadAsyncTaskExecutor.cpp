/*
 * Runs tasks strictly one after another, on a worker thread or, when nothing is pending, on the
 * caller's thread. The flag busy_ is the token for running a task: the worker and an inline caller
 * both set it under mutex_ and run the task with the mutex released. One condition variable serves
 * the worker waiting for tasks and shutdown() waiting for an inline task to end.
 */
#include "zulutil/SingleThreadAsyncTaskExecutor.h"

#include <pthread.h>

#include <exception>
#include <thread>

namespace zulutil {

SingleThreadAsyncTaskExecutor::SingleThreadAsyncTaskExecutor(std::string name, std::shared_ptr<ILogger> logger)
    : name_(std::move(name)), logger_(std::move(logger)) {}

SingleThreadAsyncTaskExecutor::~SingleThreadAsyncTaskExecutor() { shutdown(); }

void SingleThreadAsyncTaskExecutor::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigning a new thread to a joinable std::thread would terminate the process, so a repeated
    // start() does nothing.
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
        std::unique_lock<std::mutex> lock(mutex_);
        running_ = false;
        tasks_.clear();
        // Taken out under the lock so that only one caller joins it. The join itself comes after
        // unlocking, because the worker needs the mutex to leave run().
        worker = std::move(worker_);
        // Waits for an inline task of another thread. A shutdown() called from within the inline
        // task passes, as it would otherwise wait for itself.
        wake_.wait(
            lock, [this] { return inlineRunner_ == std::thread::id() || inlineRunner_ == std::this_thread::get_id(); });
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

bool SingleThreadAsyncTaskExecutor::executeInlineIfIdle(std::function<void()> task) {
    bool runHere = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            return false;
        }
        // An idle worker is not enough: a queued task it has not yet picked up must run first. A
        // call from inside a running task finds busy_ set and is queued.
        runHere = !busy_ && tasks_.empty();
        if (runHere) {
            busy_ = true;
            inlineRunner_ = std::this_thread::get_id();
        } else {
            tasks_.push_back(std::move(task));
        }
    }
    if (!runHere) {
        wake_.notify_one();
        return true;
    }
    runTask(task);   // NOLINT(bugprone-use-after-move): moved only when queued, which returned above
    task = nullptr;  // its captures die outside the lock, as on the worker
    bool wakeOthers = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        inlineRunner_ = std::thread::id();
        // Only the worker with tasks queued meanwhile, or shutdown() waiting for this one:
        // a notification without either would wake the idle worker for nothing.
        wakeOthers = !tasks_.empty() || !running_;
    }
    if (wakeOthers) {
        wake_.notify_all();
    }
    return true;
}

bool SingleThreadAsyncTaskExecutor::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void SingleThreadAsyncTaskExecutor::runTask(const std::function<void()>& task) const {
    try {
        task();
    } catch (const std::exception& e) {
        // Without a logger the failure is swallowed.
        if (logger_) {
            logger_->error(name_ + ": task failed: " + e.what());
        }
    } catch (...) {
        if (logger_) {
            logger_->error(name_ + ": task failed with an unknown exception");
        }
    }
}

void SingleThreadAsyncTaskExecutor::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A task queued during an inline run wakes the worker in vain, since busy_ is still set;
        // the inline caller therefore notifies again when it is done.
        wake_.wait(lock, [this] { return !running_ || (!tasks_.empty() && !busy_); });
        if (!running_) {
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
        // Released during the task, so the task itself and other threads can queue more work.
        lock.unlock();
        runTask(task);
        // Destroyed before relocking: a captured object's destructor may call this executor, whose
        // mutex is not recursive.
        task = nullptr;
        lock.lock();
        busy_ = false;
    }
}

}  // namespace zulutil

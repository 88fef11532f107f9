/*
 * Drains a queue of functions on one thread: Post adds at the back under mutex_, Run takes from
 * the front, and stopping_ ends both.
 */
#include "CallbackThread.h"

#include "hvl_logging/HVLLogging.h"

namespace zeo_connector {

// thread_ is the last member declared, so the mutex, condition variable, queue and flag exist
// before Run can touch them.
CallbackThread::CallbackThread() : thread_([this] { Run(); }) {}

CallbackThread::~CallbackThread() { Stop(); }

void CallbackThread::Post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    work_.push_back(std::move(work));
    wake_.notify_one();
}

void CallbackThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        work_.clear();
        wake_.notify_one();
    }
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Stopping from inside a callback: joining would wait for ourselves.
        hvl_logging::HVLLogging::LogError("ZeoConnector: Stop called from a connector callback");
        thread_.detach();
        return;
    }
    thread_.join();
}

void CallbackThread::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
        if (stopping_) return;
        auto work = std::move(work_.front());
        work_.pop_front();
        // Released while the work runs, so that it can call Post itself without a deadlock.
        lock.unlock();
        work();
        lock.lock();
    }
}

}  // namespace zeo_connector

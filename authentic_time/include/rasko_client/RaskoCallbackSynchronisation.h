#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "hvl_logging/HVLLogging.h"

namespace rasko_client {

// Base of result data a delivery may hand to its subscriber.
class CBResultBase {
public:
    virtual ~CBResultBase() = default;
};

// Hand-shake between a subscriber and the first delivery of its subscription: the
// subscriber waits for the delivery (with a time-out) and then decides whether the
// callback may handle it (and all later ones) or must drop it. One object per
// subscription attempt, shared by subscriber and callback.
//
// Threads: WaitForCallback, EnableCallback, DisableCallback on the subscriber's thread;
// CheckCallbackEnabled and SetCallbackCompleted on the one delivering thread.
template <typename T>
class RaskoCallbackSynchronisation {
public:
    enum eCallbackStatus : int { eCallbackNotDecided = 0, eCallbackEnabled = 1, eCallbackDisabled = 2 };
    enum eCallbackResult : int { eCallbackDelivered = 0, eCallbackFailed = 1, eCallbackTimeout = 2 };

    struct sCallbackResult {
        eCallbackResult result;
        T data;
    };

    explicit RaskoCallbackSynchronisation(const std::string& name)
        : resultFuture_(resultPromise_.get_future()),
          statusFuture_(statusPromise_.get_future()),
          completionFuture_(completionPromise_.get_future()),
          prefix_(name + " RaskoCallbackSynchronisation: ") {
        hvl_logging::HVLLogging::LogVerbose(prefix_ + "created");
    }

    ~RaskoCallbackSynchronisation() { hvl_logging::HVLLogging::LogVerbose(prefix_ + "destroyed"); }

    RaskoCallbackSynchronisation(const RaskoCallbackSynchronisation&) = delete;
    RaskoCallbackSynchronisation& operator=(const RaskoCallbackSynchronisation&) = delete;

    // Waits for the first delivery; result code 2 when none came within the time-out.
    sCallbackResult WaitForCallback(int timeoutMs) {
        if (resultFuture_.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) {
            hvl_logging::HVLLogging::LogWarning(prefix_ + "WaitForCallback deferred");
            return sCallbackResult{eCallbackTimeout, T{}};
        }
        const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (resultFuture_.wait_until(deadline) == std::future_status::ready) {
            hvl_logging::HVLLogging::LogVerbose(prefix_ + "WaitForCallback ready");
            return resultFuture_.get();
        }
        hvl_logging::HVLLogging::LogInfo(prefix_ + "WaitForCallback timeout");
        return sCallbackResult{eCallbackTimeout, T{}};
    }

    // At the start of every delivery: whether the callback may handle it. The first
    // delivery releases the subscriber and blocks until the subscriber has decided.
    bool CheckCallbackEnabled(int resultCode, T data) {
        if (state_ == eCallbackEnabled) {
            return true;
        }
        if (state_ == eCallbackDisabled) {
            return false;
        }
        if (state_ != eCallbackNotDecided) {
            hvl_logging::HVLLogging::LogFatal(prefix_ + "CheckCallbackEnabled unknown value");
            return false;
        }
        resultPromise_.set_value(sCallbackResult{static_cast<eCallbackResult>(resultCode), std::move(data)});
        state_ = statusFuture_.get();
        return state_ == eCallbackEnabled;
    }

    // Lets the first delivery through and returns once it has been handled.
    void EnableCallback() {
        hvl_logging::HVLLogging::LogVerbose(prefix_ + "EnableCallback");
        statusPromise_.set_value(eCallbackEnabled);
        completionFuture_.get();
    }

    // Makes the first and every later delivery be dropped.
    void DisableCallback() {
        hvl_logging::HVLLogging::LogVerbose(prefix_ + "DisableCallback");
        statusPromise_.set_value(eCallbackDisabled);
    }

    // At the end of every handled delivery; only the first call has an effect.
    void SetCallbackCompleted() {
        if (!completionPending_) {
            return;
        }
        hvl_logging::HVLLogging::LogVerbose(prefix_ + "SetCallbackCompleted");
        completionPending_ = false;
        completionPromise_.set_value(true);
    }

private:
    eCallbackStatus state_ = eCallbackNotDecided;
    bool completionPending_ = true;
    std::promise<sCallbackResult> resultPromise_;
    std::future<sCallbackResult> resultFuture_;
    std::promise<eCallbackStatus> statusPromise_;
    std::future<eCallbackStatus> statusFuture_;
    std::promise<bool> completionPromise_;
    std::future<bool> completionFuture_;
    std::string prefix_;
};

}  // namespace rasko_client

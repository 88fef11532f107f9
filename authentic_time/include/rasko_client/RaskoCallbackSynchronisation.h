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
        : mResultFuture(mResultPromise.get_future()),
          mStatusFuture(mStatusPromise.get_future()),
          mCompletionFuture(mCompletionPromise.get_future()),
          mPrefix(name + " RaskoCallbackSynchronisation: ") {
        hvl_logging::HVLLogging::LogVerbose(mPrefix + "created");
    }

    ~RaskoCallbackSynchronisation() { hvl_logging::HVLLogging::LogVerbose(mPrefix + "destroyed"); }

    RaskoCallbackSynchronisation(const RaskoCallbackSynchronisation&) = delete;
    RaskoCallbackSynchronisation& operator=(const RaskoCallbackSynchronisation&) = delete;

    // Waits for the first delivery; result code 2 when none came within the time-out.
    sCallbackResult WaitForCallback(int timeoutMs) {
        if (mResultFuture.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) {
            hvl_logging::HVLLogging::LogWarning(mPrefix + "WaitForCallback deferred");
            return sCallbackResult{eCallbackTimeout, T{}};
        }
        const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (mResultFuture.wait_until(deadline) == std::future_status::ready) {
            hvl_logging::HVLLogging::LogVerbose(mPrefix + "WaitForCallback ready");
            return mResultFuture.get();
        }
        hvl_logging::HVLLogging::LogInfo(mPrefix + "WaitForCallback timeout");
        return sCallbackResult{eCallbackTimeout, T{}};
    }

    // At the start of every delivery: whether the callback may handle it. The first
    // delivery releases the subscriber and blocks until the subscriber has decided.
    bool CheckCallbackEnabled(int resultCode, T data) {
        if (mState == eCallbackEnabled) {
            return true;
        }
        if (mState == eCallbackDisabled) {
            return false;
        }
        if (mState != eCallbackNotDecided) {
            hvl_logging::HVLLogging::LogFatal(mPrefix + "CheckCallbackEnabled unknown value");
            return false;
        }
        mResultPromise.set_value(sCallbackResult{static_cast<eCallbackResult>(resultCode), std::move(data)});
        mState = mStatusFuture.get();
        return mState == eCallbackEnabled;
    }

    // Lets the first delivery through and returns once it has been handled.
    void EnableCallback() {
        hvl_logging::HVLLogging::LogVerbose(mPrefix + "EnableCallback");
        mStatusPromise.set_value(eCallbackEnabled);
        mCompletionFuture.get();
    }

    // Makes the first and every later delivery be dropped.
    void DisableCallback() {
        hvl_logging::HVLLogging::LogVerbose(mPrefix + "DisableCallback");
        mStatusPromise.set_value(eCallbackDisabled);
    }

    // At the end of every handled delivery; only the first call has an effect.
    void SetCallbackCompleted() {
        if (!mCompletionPending) {
            return;
        }
        hvl_logging::HVLLogging::LogVerbose(mPrefix + "SetCallbackCompleted");
        mCompletionPending = false;
        mCompletionPromise.set_value(true);
    }

private:
    eCallbackStatus mState = eCallbackNotDecided;
    bool mCompletionPending = true;
    std::promise<sCallbackResult> mResultPromise;
    std::future<sCallbackResult> mResultFuture;
    std::promise<eCallbackStatus> mStatusPromise;
    std::future<eCallbackStatus> mStatusFuture;
    std::promise<bool> mCompletionPromise;
    std::future<bool> mCompletionFuture;
    std::string mPrefix;
};

}  // namespace rasko_client

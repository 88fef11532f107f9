#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace backend_sim {

// When to try the broker again after a lost or refused connection: a uniformly random wait
// within a window that starts at `first` and doubles with every further failure up to `cap`
// ("full jitter"), so that many backend instances cut off by one broker restart do not all
// come back in the same instant. A connection that got its subscriptions resets it.
class ReconnectBackoff {
public:
    // `uniform(n)` returns a whole number from 0 to n, uniformly.
    ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                     std::function<long long(long long)> uniform)
        : first_(first), cap_(std::max(cap, first)), window_(first_), uniform_(std::move(uniform)) {}

    std::chrono::milliseconds Next() {
        const std::chrono::milliseconds wait{uniform_(window_.count())};
        window_ = std::min(window_ * 2, cap_);
        return std::clamp(wait, std::chrono::milliseconds::zero(), cap_);
    }

    void Reset() { window_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds cap_;
    std::chrono::milliseconds window_;
    std::function<long long(long long)> uniform_;
};

}  // namespace backend_sim

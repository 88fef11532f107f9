#include "oska_ports/RetryBackoff.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace oska::session_handler {
namespace {

// The upper 64 bits of the 128-bit product a * b.
std::uint64_t MultiplyHigh(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kLow = 0xffffffffULL;
    const std::uint64_t aLow = a & kLow, aHigh = a >> 32, bLow = b & kLow, bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t highLow = aHigh * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t middle = (lowLow >> 32) + (highLow & kLow) + (lowHigh & kLow);
    return aHigh * bHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32);
}

}  // namespace

std::chrono::milliseconds UniformDelay(RandomSourceIf& random, std::chrono::milliseconds window) {
    if (window.count() <= 0) return std::chrono::milliseconds(0);
    // Multiply-shift instead of a modulo: no bias worth naming for any window of this
    // service (below 2^40 ms), and a fake source maps to a delay a test can predict.
    const auto span = static_cast<std::uint64_t>(window.count()) + 1;
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(MultiplyHigh(random.NextBits(), span)));
}

RetryBackoff::RetryBackoff(RetryBackoffSettings settings, std::shared_ptr<RandomSourceIf> random)
    : settings_(settings), random_(std::move(random)) {}

std::chrono::milliseconds RetryBackoff::Window() const {
    if (settings_.pace == RetryBackoffSettings::Pace::eFixed) return settings_.fixedDelay;
    const auto first = std::min(settings_.firstWindow, settings_.cap);
    auto window = first;
    // failures_ doublings for the next draw; stops at the cap long before any overflow.
    for (std::uint32_t i = 0; i < failures_ && window < settings_.cap; ++i) window *= 2;
    return std::min(window, settings_.cap);
}

std::chrono::milliseconds RetryBackoff::NextDelay() {
    const auto window = Window();
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    if (settings_.pace == RetryBackoffSettings::Pace::eFixed) return window;
    return UniformDelay(*random_, window);
}

std::chrono::milliseconds RetryBackoff::PollDelay() {
    if (settings_.pace == RetryBackoffSettings::Pace::eFixed) return settings_.fixedDelay;
    return UniformDelay(*random_, std::min(settings_.firstWindow, settings_.cap));
}

}  // namespace oska::session_handler

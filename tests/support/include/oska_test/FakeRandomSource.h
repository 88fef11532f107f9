#pragma once

#include <cstdint>
#include <deque>

#include "oska_ports/RandomSource.h"

namespace oska_test {

// Hands out the bits a test queued, then `fallback`. Through UniformDelay, 0 draws no wait,
// kAllOnes the whole window, kAllOnes / 2 half of it and kAllOnes / 4 a quarter (each
// rounded down to whole milliseconds).
class FakeRandomSource : public oska::session_handler::RandomSourceIf {
public:
    static constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
    void Queue(std::uint64_t bits) { queued_.push_back(bits); }
    std::uint64_t NextBits() override {
        ++draws;
        if (queued_.empty()) return fallback;
        const std::uint64_t bits = queued_.front();
        queued_.pop_front();
        return bits;
    }

    std::uint64_t fallback = kAllOnes / 2;  // half of every window
    int draws = 0;

private:
    std::deque<std::uint64_t> queued_;
};

}  // namespace oska_test

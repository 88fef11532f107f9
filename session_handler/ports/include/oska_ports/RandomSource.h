#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace oska::session_handler {

// Where the randomness of timing comes from: the jittered retries and the spread start
// after a master-session end. Injected, so a test hands in fixed values and a simulation
// a seed per vehicle that replays a run. Dispatcher thread of its owner only.
class RandomSourceIf {
public:
    virtual ~RandomSourceIf() = default;
    // 64 bits, each 0 or 1 with equal chance.
    [[nodiscard]] virtual std::uint64_t NextBits() = 0;
};

// A pseudo-random source from a seed: the same seed gives the same sequence on every
// machine (std::mt19937_64 is fixed by the standard). Not for key material.
class SeededRandomSource final : public RandomSourceIf {
public:
    explicit SeededRandomSource(std::uint64_t seed) : engine_(seed) {}
    [[nodiscard]] std::uint64_t NextBits() override { return engine_(); }

private:
    std::mt19937_64 engine_;
};

// A duration uniformly at random from 0 to `window` inclusive, in whole milliseconds; 0
// for a window of 0 or less. One draw of `random`: bits b give floor(b * (window + 1) / 2^64),
// so 0 gives 0 and all ones give `window`.
[[nodiscard]] std::chrono::milliseconds UniformDelay(RandomSourceIf& random, std::chrono::milliseconds window);

}  // namespace oska::session_handler

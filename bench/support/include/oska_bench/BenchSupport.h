#pragma once

#include <ctime>
#include <stdexcept>

namespace oska_bench {

// CPU seconds of the whole process, every thread counted: what a benchmark reports beside
// the wall time as `cpu_us`.
inline double ProcessCpuSeconds() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
}

// A set-up or step that failed ends the benchmark with its reason.
inline void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace oska_bench

#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace backend_sim {

// Wall and CPU time of each step of one message's handling, logged with the outcome so
// that a backend team (and the benchmarks) see where the backend's time goes.
class StepTimes {
public:
    StepTimes() : start_(Now()), mark_(start_) {}

    // Ends the step that ran since the previous mark (or since construction).
    void Step(const char* name) {
        const Mark now = Now();
        Append(name, now, mark_);
        mark_ = now;
    }

    // "verify 0.41/0.40, agree 1.90/0.30, ..., total 3.10/1.20 (ms wall/CPU)"
    std::string Summary() const {
        std::string text = steps_;
        Append(text, "total", mark_, start_);
        return text + " (ms wall/CPU)";
    }

private:
    struct Mark {
        std::chrono::steady_clock::time_point wall;
        double cpuMs;
    };

    static Mark Now() {
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        return {std::chrono::steady_clock::now(),
                static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6};
    }

    static void Append(std::string& text, const char* name, const Mark& to, const Mark& from) {
        const double wallMs = std::chrono::duration<double, std::milli>(to.wall - from.wall).count();
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.2f/%.2f", text.empty() ? "" : ", ", name, wallMs,
                      to.cpuMs - from.cpuMs);
        text += part;
    }
    void Append(const char* name, const Mark& to, const Mark& from) { Append(steps_, name, to, from); }

    Mark start_;
    Mark mark_;
    std::string steps_;
};

}  // namespace backend_sim

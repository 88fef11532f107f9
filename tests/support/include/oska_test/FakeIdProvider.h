#pragma once

#include <chrono>
#include <functional>

#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/TimeStamp.h"

namespace oska_test {

// Authentic time as the test decides: `now` (a fixed, valid time unless the test changes
// it), or what `source` returns while it is set, e.g. a stamp that follows a simulated
// clock. A default TimeStamp means no authentic time.
class FakeIdProvider : public oska::session_handler::OskaSessionIdProviderIf {
public:
    using TimeStamp = oska::session_handler::TimeStamp;

    TimeStamp GetCurrentTime() override {
        ++calls;
        return source ? source() : now;
    }
    void SetFixed(TimeStamp stamp) {
        source = nullptr;
        now = stamp;
    }
    void SetUnavailable() { SetFixed(TimeStamp()); }

    TimeStamp now{std::chrono::nanoseconds(std::chrono::seconds(1800000000))};
    std::function<TimeStamp()> source;
    int calls = 0;
};

}  // namespace oska_test

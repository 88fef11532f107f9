// When the backend simulator tries the broker again: a uniformly random wait within a window
// that doubles up to its cap and starts over once a connection stood.
#include <gtest/gtest.h>

#include <vector>

#include "ReconnectBackoff.h"

namespace backend_sim {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoff_test, WindowDoublesUpToItsCapAndAResetStartsOver) {
    std::vector<long long> windows;
    long long pick = 0;
    ReconnectBackoff sut(milliseconds(1000), milliseconds(30000), [&](long long most) {
        windows.push_back(most);
        return pick == 0 ? 0 : most;  // the ends of the window: at once, or its full width
    });

    pick = 1;
    std::vector<long long> waits(7);
    for (auto& wait : waits) wait = sut.Next().count();
    EXPECT_EQ(windows, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    EXPECT_EQ(waits, windows);

    sut.Reset();
    pick = 0;
    EXPECT_EQ(sut.Next(), milliseconds(0));
    EXPECT_EQ(windows.back(), 1000);
}

TEST(ReconnectBackoff_test, AWaitOutsideTheWindowIsHeldToIt) {
    ReconnectBackoff sut(milliseconds(1000), milliseconds(2000), [](long long most) { return most * 10; });
    EXPECT_EQ(sut.Next(), milliseconds(2000));
}

}  // namespace
}  // namespace backend_sim

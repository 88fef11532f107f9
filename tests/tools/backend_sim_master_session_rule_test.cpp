// The backend simulator's judgement of the master session a DH1 names, by its container time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "MasterSessionRule.h"

namespace backend_sim {
namespace {

// Master session 119 runs from 1712793600 s to 1727308800 s; its last session starts at
// 1726704000 s.
constexpr std::int64_t kBoundary = 1727308800;
constexpr std::int64_t kLastSession = 1726704000;

TEST(BackendSimMasterSessionRule_test, TakesTheNextMasterSessionOnlyAsAnAgreementAheadInTheLastWeek) {
    struct Case {
        std::uint32_t msid;
        std::int64_t containerTime;
        bool acceptAhead;
        std::string refusal;  // empty: taken
    };
    const std::string next = "master session 120 is the next one (the container time lies in 119)";
    const Case cases[] = {
        {119, kLastSession - 1, false, ""},
        {119, kLastSession + 3600, true, ""},
        {120, kBoundary, false, ""},  // the boundary itself: 120 is current
        {120, kLastSession, true, ""},
        {120, kBoundary - 1, true, ""},
        {120, kLastSession + 3600, false, next + ", and agreement ahead is not accepted"},
        {120, kLastSession - 1, true, next + ", before its last session"},
        {120, kLastSession - 1, false, next + ", and agreement ahead is not accepted"},
        {5000, kLastSession, false, ""},  // far from the clock: numbered freely by tests
        {118, kLastSession, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.msid) + " at " + std::to_string(c.containerTime));
        EXPECT_EQ(JudgeMasterSession(c.msid, c.containerTime, c.acceptAhead), c.refusal);
    }
}

}  // namespace
}  // namespace backend_sim

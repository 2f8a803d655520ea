#include "tools/jps_sim/schedule.h"

#include <gtest/gtest.h>

namespace jps_sim {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct GridCase {
    const char* name;
    std::chrono::milliseconds now;   // since the start
    std::chrono::milliseconds next;  // the next start expected, since the start
};

void PrintTo(const GridCase& c, std::ostream* os) {
    *os << c.name;
}

class ScheduleTest : public testing::TestWithParam<GridCase> {};

// A 12 s period with 2 s messages: the starts stay 12 s apart, never 14 s.
TEST_P(ScheduleTest, NextStartLiesOnTheGrid) {
    const TimePoint start{100s};
    EXPECT_EQ(NextOnGrid(start, TimePoint::duration(12s), start + GetParam().now) - start,
              GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(
    Every12s, ScheduleTest,
    testing::Values(GridCase{"AtTheStart", 0ms, 12s}, GridCase{"BeforeTheFirst", 11999ms, 12s},
                    GridCase{"AtTheFirst", 12s, 24s},
                    // Right after the first message of 2 s: the next is due 12 s after the
                    // first began, not 12 s after it ended.
                    GridCase{"AfterAMessage", 14s, 24s},
                    // A message that ran past a start time: that start is skipped.
                    GridCase{"AfterALongMessage", 30s, 36s},
                    GridCase{"AnHourIn", 3600s + 5ms, 3612s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jps_sim

// The start times of a repeated voice message (--every): a fixed grid from the program's start,
// start + period, start + 2 x period, ..., so that the period is the time from one message's
// start to the next, whatever a message lasts, and nothing drifts over a long run. A start that
// falls while the previous message is still being sent is skipped, never made up.
#pragma once

#include <chrono>

namespace jps_sim {

// The first time of the grid start + k x period (k >= 1) that lies after `now`. `period` is
// positive.
template <typename TimePoint>
TimePoint NextOnGrid(TimePoint start, typename TimePoint::duration period, TimePoint now) {
    if (now < start + period) return start + period;
    return start + ((now - start) / period + 1) * period;
}

}  // namespace jps_sim

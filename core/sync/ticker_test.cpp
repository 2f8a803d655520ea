#include "core/sync/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/sync/select.h"

namespace core::sync {
namespace {

using namespace std::chrono_literals;

// A ticker at 100 ms on a clock that moves only when told; times are since the ticker started.
class TickerTest : public testing::Test {
  protected:
    bool Ticked() { return Select().On(ticker_).Poll() == 0; }
    void AdvanceTo(Clock::Duration t) { clock_.Advance(t - (clock_.Now() - start_)); }

    ManualClock clock_;
    Clock::TimePoint start_ = clock_.Now();
    Ticker ticker_{100ms, clock_};
};

TEST_F(TickerTest, LateTicksKeepTheGrid) {
    AdvanceTo(99ms);
    EXPECT_FALSE(Ticked());
    AdvanceTo(130ms);  // taken 30 ms late
    EXPECT_TRUE(Ticked());
    AdvanceTo(199ms);
    EXPECT_FALSE(Ticked());
    AdvanceTo(200ms);  // the grid, not 230 ms
    EXPECT_TRUE(Ticked());
}

TEST_F(TickerTest, AtMostOneTickPendingMissedOnesDropped) {
    AdvanceTo(350ms);  // 100, 200 and 300 ms passed untaken
    EXPECT_TRUE(Ticked());
    EXPECT_FALSE(Ticked());
    AdvanceTo(399ms);
    EXPECT_FALSE(Ticked());
    AdvanceTo(400ms);
    EXPECT_TRUE(Ticked());
}

TEST_F(TickerTest, ResetStartsANewGridAndDropsThePendingTick) {
    AdvanceTo(250ms);  // the 200 ms tick is pending
    ticker_.Reset(1s);
    EXPECT_FALSE(Ticked());
    AdvanceTo(1249ms);
    EXPECT_FALSE(Ticked());
    AdvanceTo(1250ms);  // one whole new period after the reset
    EXPECT_TRUE(Ticked());
    AdvanceTo(2250ms);
    EXPECT_TRUE(Ticked());
}

TEST_F(TickerTest, StopEndsTicksUntilReset) {
    AdvanceTo(150ms);  // the 100 ms tick is pending
    ticker_.Stop();
    EXPECT_FALSE(Ticked());
    AdvanceTo(1s);
    EXPECT_FALSE(Ticked());
    ticker_.Reset(100ms);
    AdvanceTo(1099ms);
    EXPECT_FALSE(Ticked());
    AdvanceTo(1100ms);
    EXPECT_TRUE(Ticked());
}

TEST_F(TickerTest, WaitReturnsWhenTheClockReachesTheTick) {
    std::jthread waiter([&] { ticker_.Wait(); });
    clock_.WaitForSleepers(1);
    AdvanceTo(100ms);
    waiter.join();
    EXPECT_FALSE(Ticked());
}

TEST(TickerPeriodTest, MustBePositive) {
    for (Clock::Duration period : {Clock::Duration::zero(), Clock::Duration(-1)}) {
        EXPECT_THROW(Ticker{period}, std::invalid_argument);
        Ticker ticker(1s);
        EXPECT_THROW(ticker.Reset(period), std::invalid_argument);
    }
}

}  // namespace
}  // namespace core::sync

#include "core/sync/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/sync/select.h"

namespace core::sync {
namespace {

using namespace std::chrono_literals;

bool Expired(Timer& timer) {
    return Select().On(timer).Poll() == 0;
}

TEST(TimerTest, ExpiryIsDeliveredOnceWhenDue) {
    ManualClock clock;
    Timer timer(clock);
    timer.Arm(10s);
    clock.Advance(9s);
    EXPECT_FALSE(Expired(timer));
    clock.Advance(1s);
    EXPECT_TRUE(Expired(timer));
    EXPECT_FALSE(Expired(timer));
    clock.Advance(1h);
    EXPECT_FALSE(Expired(timer));
}

// What Stop returns in each state, and that a cancelled expiry is never delivered afterwards.
struct StopCase {
    const char* name;
    bool arm;             // arm for 10 s at the start
    Clock::Duration run;  // then let this much time pass
    bool take;            // then take the expiry
    bool stop_before;     // then stop once already
    bool expect;          // what Stop returns
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class TimerStopTest : public testing::TestWithParam<StopCase> {};

TEST_P(TimerStopTest, ReturnsWhetherItCancelledAPendingExpiry) {
    const StopCase& c = GetParam();
    ManualClock clock;
    Timer timer(clock);
    if (c.arm) timer.Arm(10s);
    clock.Advance(c.run);
    if (c.take) {
        ASSERT_TRUE(Expired(timer));
    }
    if (c.stop_before) timer.Stop();
    EXPECT_EQ(timer.Stop(), c.expect);
    clock.Advance(1h);
    EXPECT_FALSE(Expired(timer));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerStopTest,
                         testing::Values(StopCase{"NeverArmed", false, 0s, false, false, false},
                                         StopCase{"ArmedNotDue", true, 5s, false, false, true},
                                         StopCase{"DueNotTaken", true, 10s, false, false, true},
                                         StopCase{"Taken", true, 10s, true, false, false},
                                         StopCase{"StoppedAlready", true, 5s, false, true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(TimerTest, ArmReplacesTheEarlierExpiry) {
    ManualClock clock;
    Timer timer(clock);
    timer.Arm(10s);
    timer.Arm(20s);
    clock.Advance(15s);
    EXPECT_FALSE(Expired(timer));
    clock.Advance(5s);
    EXPECT_TRUE(Expired(timer));

    // Also an expiry that is due but not taken yet.
    timer.Arm(1s);
    clock.Advance(1s);
    timer.Arm(5s);
    EXPECT_FALSE(Expired(timer));
    clock.Advance(5s);
    EXPECT_TRUE(Expired(timer));
    EXPECT_FALSE(Expired(timer));
}

TEST(TimerTest, VeryLongDurationDoesNotWrapAround) {
    Timer timer;
    timer.Arm(Clock::Duration::max());
    EXPECT_FALSE(Expired(timer));
    EXPECT_TRUE(timer.Stop());
}

TEST(TimerTest, WaitReturnsWhenTheClockReachesTheExpiry) {
    ManualClock clock;
    Timer timer(clock);
    timer.Arm(1min);
    std::jthread waiter([&] { timer.Wait(); });
    clock.WaitForSleepers(1);
    clock.Advance(1min);
    waiter.join();
    EXPECT_FALSE(timer.Stop());
}

// Stop racing the expiry on the real clock: Stop returns true exactly when the waiting select did
// not take the expiry, over many interleavings.
TEST(TimerTest, StopRacingTheExpiryIsExact) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> micros(0, 30);
    Timer timer;
    for (int round = 0; round < 1000; ++round) {
        Channel<int> stopped;
        timer.Arm(std::chrono::microseconds(micros(rng)));
        bool expiry_taken = false;
        std::jthread loop([&] {
            Select()
                .On(timer, [&] { expiry_taken = true; })
                .Recv(stopped, [](std::optional<int>) {})
                .Wait();
        });
        for (int spin = micros(rng) * 50; spin > 0; --spin) std::this_thread::yield();
        bool cancelled = timer.Stop();
        stopped.Close();
        loop.join();
        ASSERT_EQ(cancelled, !expiry_taken) << "round " << round;
        ASSERT_FALSE(Expired(timer));
    }
}

}  // namespace
}  // namespace core::sync

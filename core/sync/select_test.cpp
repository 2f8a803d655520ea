#include "core/sync/select.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace core::sync {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, WokenByTheLastOfSeveralSources) {
    Channel<int> a, b;
    Channel<std::string> c;
    ManualClock clock;
    Timer idle(clock);  // never armed; shows when the select is parked
    std::string got;
    int chosen = -1;
    std::jthread waiter([&] {
        chosen = Select()
                     .Recv(a, [](int) { ADD_FAILURE(); })
                     .Recv(b, [](int) { ADD_FAILURE(); })
                     .On(idle, [] { ADD_FAILURE(); })
                     .Recv(c, [&](std::string s) { got = std::move(s); })
                     .Wait();
    });
    clock.WaitForSleepers(1);
    EXPECT_TRUE(c.Send("last"));
    waiter.join();
    EXPECT_EQ(chosen, 3);
    EXPECT_EQ(got, "last");
    // The finished select left no receiver behind on the other channels.
    EXPECT_EQ(Select().Send(a, 1, [](bool) {}).Send(b, 2, [](bool) {}).Poll(), -1);
}

// A select that offers values on two channels, each with a receiver: exactly one receiver gets a
// value, and it is the one of the case the select reports. Repeated to meet many interleavings.
TEST(SelectTest, SendCasesDeliverExactlyOnce) {
    for (int round = 0; round < 200; ++round) {
        Channel<int> a, b;
        std::optional<int> at_a, at_b;
        std::jthread ra([&] { at_a = a.Receive(); });
        std::jthread rb([&] { at_b = b.Receive(); });
        int handled = -1;
        int chosen =
            Select().Send(a, 1, [&] { handled = 0; }).Send(b, 2, [&] { handled = 1; }).Wait();
        a.Close();
        b.Close();
        ra.join();
        rb.join();
        ASSERT_EQ(chosen, handled);
        ASSERT_EQ(at_a.has_value(), chosen == 0) << "round " << round;
        ASSERT_EQ(at_b.has_value(), chosen == 1) << "round " << round;
        ASSERT_EQ(chosen == 0 ? *at_a : *at_b, chosen + 1);
    }
}

// A select that receives from two channels, each with a sender: it takes one value; the other
// sender is not released as delivered.
TEST(SelectTest, ReceiveCasesTakeExactlyOne) {
    for (int round = 0; round < 200; ++round) {
        Channel<int> a, b;
        bool sent_a = false, sent_b = false;
        std::jthread sa([&] { sent_a = a.Send(1); });
        std::jthread sb([&] { sent_b = b.Send(2); });
        int got = 0;
        int chosen =
            Select().Recv(a, [&](int v) { got = v; }).Recv(b, [&](int v) { got = v; }).Wait();
        a.Close();
        b.Close();
        sa.join();
        sb.join();
        ASSERT_EQ(got, chosen + 1);
        ASSERT_EQ(sent_a, chosen == 0) << "round " << round;
        ASSERT_EQ(sent_b, chosen == 1) << "round " << round;
    }
}

TEST(SelectTest, ReadyCasesAreChosenAtRandom) {
    constexpr int kRounds = 3000;
    ManualClock clock;
    std::array<Timer, 3> timers{Timer(clock), Timer(clock), Timer(clock)};
    for (auto& t : timers) t.Arm(0s);
    std::array<int, 3> counts{};
    for (int round = 0; round < kRounds; ++round) {
        int chosen = Select().On(timers[0]).On(timers[1]).On(timers[2]).Wait();
        ++counts[chosen];
        timers[chosen].Arm(0s);  // all three stay ready
    }
    // Fair choice gives each about 1000; far below 500 would mean a preferred case.
    for (int count : counts) EXPECT_GT(count, kRounds / 6);
}

TEST(SelectTest, PollTakesOnlyWhatIsReady) {
    ManualClock clock;
    Timer timer(clock);
    Channel<int> ch;
    bool ran = false;
    EXPECT_EQ(Select().Recv(ch, [&](int) { ran = true; }).On(timer, [&] { ran = true; }).Poll(),
              -1);
    EXPECT_FALSE(ran);
    timer.Arm(0s);
    EXPECT_EQ(Select().Recv(ch, [&](int) {}).On(timer, [&] { ran = true; }).Poll(), 1);
    EXPECT_TRUE(ran);
}

TEST(SelectTest, WaitForGivesUpAtTheTimeLimit) {
    ManualClock clock;
    Channel<int> ch;
    Clock::TimePoint started, returned;
    int chosen = 0;
    std::jthread waiter([&] {
        started = clock.Now();
        chosen = Select().Recv(ch, [](int) { ADD_FAILURE(); }).WaitFor(5s, clock);
        returned = clock.Now();
    });
    clock.WaitForSleepers(1);
    clock.Advance(4s);
    clock.Advance(1s);
    waiter.join();
    EXPECT_EQ(chosen, -1);
    EXPECT_EQ(returned - started, 5s);
}

TEST(SelectTest, WaitForTakesAReadyCase) {
    ManualClock clock;
    Timer timer(clock);
    timer.Arm(0s);
    EXPECT_EQ(Select().On(timer).WaitFor(0s, clock), 0);
}

TEST(SelectTest, ArmingAWaitedTimerWakesTheSelect) {
    ManualClock clock;
    Timer timer(clock);  // stopped: the parked select can only end by the Arm below
    Channel<int> ch;
    int chosen = -1;
    std::jthread waiter([&] { chosen = Select().Recv(ch, [](int) {}).On(timer).Wait(); });
    clock.WaitForSleepers(1);
    timer.Arm(0s);
    waiter.join();
    EXPECT_EQ(chosen, 1);
}

TEST(SelectTest, HandlersSeeAClosedChannelOnlyWhenTheyAsk) {
    Channel<int> ch;
    ch.Close();

    std::optional<int> seen = 5;
    EXPECT_EQ(Select().Recv(ch, [&](std::optional<int> v) { seen = v; }).Wait(), 0);
    EXPECT_EQ(seen, std::nullopt);

    std::optional<bool> delivered;
    EXPECT_EQ(Select().Send(ch, 1, [&](bool d) { delivered = d; }).Wait(), 0);
    EXPECT_EQ(delivered, false);

    // A handler that expects a value cannot be given one: a programming fault, not a silent loss.
    EXPECT_THROW(Select().Recv(ch, [](int) {}).Wait(), std::logic_error);
    EXPECT_THROW(Select().Send(ch, 1, [] {}).Wait(), std::logic_error);
}

TEST(SelectTest, MisuseIsAProgrammingFault) {
    EXPECT_THROW(Select().Wait(), std::logic_error);
    ManualClock clock;
    Timer timer(clock);
    timer.Arm(0s);
    Select once;
    once.On(timer);
    EXPECT_EQ(once.Wait(), 0);
    EXPECT_THROW(once.Wait(), std::logic_error);
}

}  // namespace
}  // namespace core::sync

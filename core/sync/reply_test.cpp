/*
 * Tests Reply: an answer set before or after the wait arrives, a second answer or wait throws,
 * WaitFor follows a ManualClock, and a Select can take the reply.
 */
#include "core/sync/reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/sync/select.h"

namespace core::sync {
namespace {

using namespace std::chrono_literals;

TEST(ReplyTest, RequesterGetsTheAnswerWhicheverComesFirst) {
    Reply<std::string> early;
    early.Set("early");
    EXPECT_EQ(early.Wait(), "early");

    Reply<std::string> late;
    std::jthread server([reply = late] { reply.Set("late"); });
    EXPECT_EQ(late.Wait(), "late");
}

TEST(ReplyTest, AnsweringTwiceIsAProgrammingFault) {
    Reply<int> reply;
    reply.Set(1);
    EXPECT_THROW(reply.Set(2), std::logic_error);
    EXPECT_EQ(reply.Wait(), 1);
    EXPECT_THROW(reply.Wait(), std::logic_error);
}

TEST(ReplyTest, WaitForGivesUpAndALateAnswerDoesNotBlock) {
    ManualClock clock;
    Reply<int> reply;
    // got starts at 0, so a nullopt can come only from WaitFor giving up.
    std::optional<int> got = 0;
    Clock::TimePoint started, returned;
    std::jthread requester([&] {
        started = clock.Now();
        got = reply.WaitFor(2s, clock);
        returned = clock.Now();
    });
    // Advance only once the requester is parked, so its 2s limit is counted from a clock that has
    // not moved.
    clock.WaitForSleepers(1);
    // After 1500ms the wait is still short of its 2s limit; the next 500ms reaches it exactly.
    clock.Advance(1500ms);
    clock.Advance(500ms);
    requester.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(returned - started, 2s);
    reply.Set(3);  // the answer to a requester that left returns at once
}

TEST(ReplyTest, SelectableBesideAChannel) {
    Reply<int> reply;
    Channel<int> other;
    int got = 0;
    std::jthread server([reply] { reply.Set(9); });
    // Index 1 is the On(reply) case, the second one added; nothing is ever sent on the channel.
    EXPECT_EQ(
        Select().Recv(other, [](int) { ADD_FAILURE(); }).On(reply, [&](int v) { got = v; }).Wait(),
        1);
    EXPECT_EQ(got, 9);
}

}  // namespace
}  // namespace core::sync

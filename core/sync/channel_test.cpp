/*
 * Tests for Channel. They check that an offer with no counterpart leaves nothing behind, that a
 * move-only value passes between threads, and that Close releases parked Send and Recv cases and
 * refuses later calls. A stress test mixes plain and Select receivers. Select().Poll() checks for
 * readiness without blocking, while Wait() and the channel's own calls block.
 */
#include "core/sync/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "core/sync/select.h"

namespace core::sync {
namespace {

TEST(ChannelTest, NothingIsBuffered) {
    Channel<int> ch;
    // With no receiver an offer is not taken, and it leaves nothing behind for a later receiver.
    EXPECT_EQ(Select().Send(ch, 1, [](bool) { ADD_FAILURE() << "no receiver"; }).Poll(), -1);
    // The earlier failed offer must not have been stored, so this receive also finds no ready case
    // and gets -1.
    EXPECT_EQ(Select().Recv(ch, [](int) { ADD_FAILURE() << "no sender"; }).Poll(), -1);
}

TEST(ChannelTest, MovesAValueFromSenderToReceiver) {
    Channel<std::unique_ptr<int>> ch;
    bool delivered = false;
    // Send blocks until the Receive below takes the value. The write to `delivered` is only read
    // after join, which orders it.
    std::jthread sender([&] { delivered = ch.Send(std::make_unique<int>(42)); });
    std::optional<std::unique_ptr<int>> got = ch.Receive();
    sender.join();
    EXPECT_TRUE(delivered);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 42);
}

TEST(ChannelTest, CloseReleasesEveryPendingSideAndRefusesLaterCalls) {
    ManualClock clock;
    Timer idle(clock);  // never armed; makes each pending select visible on the clock
    Channel<int> to_senders, to_receivers;
    std::atomic<int> refused{0}, ended{0};
    std::vector<std::jthread> pending;
    for (int i = 0; i < 2; ++i) {
        pending.emplace_back([&, i] {
            Select()
                .Send(to_senders, i, [&](bool delivered) { refused += !delivered; })
                .On(idle)
                .Wait();
        });
        pending.emplace_back([&] {
            Select().Recv(to_receivers, [&](std::optional<int> v) { ended += !v; }).On(idle).Wait();
        });
    }
    // Each select parks on the clock through the idle timer. Waiting for all four means every
    // operation is queued on its channel before Close runs, so this test covers releasing parked
    // waiters, not refusing late calls.
    clock.WaitForSleepers(4);
    to_senders.Close();
    to_receivers.Close();
    // Clearing the vector joins the jthreads, so both counters are final before the checks.
    pending.clear();
    EXPECT_EQ(refused.load(), 2);
    EXPECT_EQ(ended.load(), 2);

    EXPECT_FALSE(to_senders.Send(1));
    EXPECT_EQ(to_receivers.Receive(), std::nullopt);
    to_senders.Close();  // closing again does nothing
    EXPECT_FALSE(to_senders.Send(1));
}

// Many senders, receivers of both kinds (plain and select): every value arrives exactly once, and
// every send that returned true was received.
TEST(ChannelTest, ManySendersEveryValueReceivedExactlyOnce) {
    constexpr int kSenders = 8;
    constexpr int kPerSender = 1000;
    Channel<int> ch;
    Channel<int> never;  // a second case for the select receiver, never sent on

    std::mutex mutex;
    std::vector<int> received;
    auto keep = [&](int v) {
        std::lock_guard lock(mutex);
        received.push_back(v);
    };
    std::vector<std::jthread> receivers;
    for (int r = 0; r < 2; ++r) {
        receivers.emplace_back([&] {
            while (auto v = ch.Receive()) keep(*v);
        });
    }
    receivers.emplace_back([&] {
        for (bool open = true; open;) {
            Select()
                .Recv(ch,
                      [&](std::optional<int> v) {
                          if (v) {
                              keep(*v);
                          } else {
                              // Close reaches the select receiver as nullopt, which ends its loop.
                              // The plain receivers stop when Receive returns nullopt.
                              open = false;
                          }
                      })
                .Recv(never, [](int) { ADD_FAILURE() << "nothing is sent on this channel"; })
                .Wait();
        }
    });

    std::atomic<int> delivered{0};
    {
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < kPerSender; ++i) {
                    if (ch.Send(s * kPerSender + i)) ++delivered;
                }
            });
        }
    }
    // The senders' block joined them all before this Close, so no Send could be refused and
    // `delivered` must reach 8000.
    ch.Close();
    receivers.clear();

    EXPECT_EQ(delivered.load(), kSenders * kPerSender);
    std::sort(received.begin(), received.end());
    std::vector<int> expected(kSenders * kPerSender);
    std::iota(expected.begin(), expected.end(), 0);
    // Values s*1000+i for s in 0..7, i in 0..999 cover 0..7999 once each, so equality proves
    // nothing was lost or duplicated.
    EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace core::sync

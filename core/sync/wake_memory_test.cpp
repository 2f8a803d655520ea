// Once a thread has claimed a parked wait, the wake that follows must not need memory it may not
// get: the wait is decided and nobody else will wake it. With every allocation failing on the
// waking thread, a send to a parked receiver or a close of its channel fails before it decides
// anything (std::bad_alloc, the receiver still waits) or succeeds; it never leaves the receiver
// claimed and asleep.
//
// This program's operator new fails on a thread that asks it to; elsewhere it is malloc's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "core/sync/select.h"

namespace {
thread_local bool failAllocations = false;
}  // namespace

void* operator new(std::size_t size) {
    if (failAllocations) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// The compiler cannot tell that these replace the deletes of the operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace core::sync {
namespace {

using namespace std::chrono_literals;

// Joins `thread`, or stops the program when it is still waiting after a generous limit: a wait
// that nobody will end cannot be joined, and the test cannot go on beside it.
void JoinOrAbort(std::thread& thread) {
    std::promise<void> joined;
    std::future<void> done = joined.get_future();
    std::thread joiner([&] {
        thread.join();
        joined.set_value();
    });
    if (done.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "a wait was never woken\n");
        std::abort();
    }
    joiner.join();
}

struct WakeCase {
    const char* name;
    bool close;                // the failing operation: a close of the channel, or a send of 1
    std::optional<int> after;  // what the receiver gets once the operation succeeds
};

class WakeMemoryTest : public testing::TestWithParam<WakeCase> {};

TEST_P(WakeMemoryTest, AWakeThatCannotGetMemoryDecidesNothing) {
    const WakeCase& c = GetParam();
    Channel<int> channel;
    ManualClock clock;  // the receiver's time limit; it never moves, so the limit never passes
    std::optional<std::optional<int>> received;
    std::thread receiver([&] {
        Select()
            .Recv(channel, [&](std::optional<int> v) { received = v; })
            .WaitFor(1h, clock);
    });
    clock.WaitForSleepers(1);  // parked on the channel too

    // A fresh thread: its list of wakes to make has no room yet.
    std::thread waker([&] {
        failAllocations = true;
        bool threw = false;
        try {
            c.close ? channel.Close() : (void)channel.Send(1);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        failAllocations = false;
        // A failed operation is made again with memory; it must find the receiver still parked.
        if (threw) c.close ? channel.Close() : (void)channel.Send(1);
    });
    JoinOrAbort(waker);

    // A receiver that was claimed and never woken would wait for ever.
    JoinOrAbort(receiver);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, c.after);
}

// Parking a select on its cases takes memory too (a place among a timer's sleepers). When it
// fails, the wait throws and none of its cases may stay parked: a sender would later hand its value
// to a case that no longer exists.
TEST(WakeMemoryTest, ASelectThatCannotParkLeavesNoCaseBehind) {
    Channel<int> channel;
    Timer timer;
    {
        Select select;
        select.Recv(channel, [](int) { ADD_FAILURE() << "received by the failed select"; })
            .On(timer);
        failAllocations = true;
        EXPECT_THROW(select.Wait(), std::bad_alloc);
        failAllocations = false;
    }
    std::thread sender([&] { EXPECT_TRUE(channel.Send(7)); });
    EXPECT_EQ(channel.Receive(), 7);
    JoinOrAbort(sender);
}

INSTANTIATE_TEST_SUITE_P(Operations, WakeMemoryTest,
                         testing::Values(WakeCase{"Send", false, 1},
                                         WakeCase{"Close", true, std::nullopt}),
                         [](const testing::TestParamInfo<WakeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace core::sync

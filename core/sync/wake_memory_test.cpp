// Once a wait is decided (a parked waiter claimed, a reply answered, a timer armed), the wake that
// follows must not need memory it may not get: nobody else would wake the waiter. With every
// allocation failing on the waking thread, a send to a parked waiter, a close of its channel, an
// answer to its reply slot and the arming of its timer fail before they decide anything
// (std::bad_alloc, the waiter still waits) or succeed; none leaves a waiter decided and asleep.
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
#include "core/sync/timer.h"

namespace {
thread_local bool failAllocations = false;
}  // namespace

void* operator new(std::size_t size) {
    if (failAllocations) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (failAllocations) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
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

void operator delete(void* p, const std::nothrow_t&) noexcept {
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

// The objects a waiter waits on.
struct Objects {
    Channel<int> channel;
    Reply<int> reply;
};

struct WakeCase {
    const char* name;
    void (*act)(Objects&);     // the operation that wakes the waiter
    std::optional<int> after;  // what the waiter gets once the operation succeeds
};

class WakeMemoryTest : public testing::TestWithParam<WakeCase> {};

TEST_P(WakeMemoryTest, AWakeThatCannotGetMemoryDecidesNothing) {
    const WakeCase& c = GetParam();
    Objects objects;
    ManualClock clock;  // the waiter's time limit; it never moves, so the limit never passes
    std::optional<std::optional<int>> got;
    std::thread waiter([&] {
        Select()
            .Recv(objects.channel, [&](std::optional<int> v) { got = v; })
            .On(objects.reply, [&](int v) { got = v; })
            .WaitFor(1h, clock);
    });
    clock.WaitForSleepers(1);  // parked on the channel and the reply too

    // A fresh thread: its list of wakes to make has no room yet.
    std::thread waker([&] {
        failAllocations = true;
        bool threw = false;
        try {
            c.act(objects);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        failAllocations = false;
        // A failed operation is made again with memory; it must find the waiter still waiting
        // and nothing of the first attempt done.
        if (threw) {
            try {
                c.act(objects);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "made again: " << e.what();
            }
        }
    });
    JoinOrAbort(waker);

    // A waiter whose wait was decided and who was never woken would wait for ever.
    JoinOrAbort(waiter);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, WakeMemoryTest,
    testing::Values(WakeCase{"Send", [](Objects& o) { (void)o.channel.Send(1); }, 1},
                    WakeCase{"Close", [](Objects& o) { o.channel.Close(); }, std::nullopt},
                    WakeCase{"Answer", [](Objects& o) { o.reply.Set(2); }, 2}),
    [](const testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// A timer whose Arm fails for memory is not armed: a waiter parked on it would not be told.
TEST(WakeMemoryTest, ATimerThatCannotWakeItsWaitersIsNotArmed) {
    Timer timer;
    ManualClock clock;
    std::thread waiter([&] { Select().On(timer).WaitFor(1h, clock); });
    clock.WaitForSleepers(1);
    std::thread arming([&] {
        failAllocations = true;
        EXPECT_THROW(timer.Arm(0ms), std::bad_alloc);
        failAllocations = false;
    });
    JoinOrAbort(arming);
    EXPECT_FALSE(timer.Stop()) << "armed by the Arm that failed";
    timer.Arm(0ms);
    JoinOrAbort(waiter);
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
    std::thread receiver([&] { EXPECT_EQ(channel.Receive(), 7); });
    JoinOrAbort(sender);
    JoinOrAbort(receiver);
}


}  // namespace
}  // namespace core::sync

#include "core/sync/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace core::sync {
namespace {

TEST(SharedMutexTest, SharedHoldersExcludeWritersOnly) {
    SharedMutex mutex;
    {
        std::shared_lock first(mutex);
        std::shared_lock second(mutex, std::try_to_lock);
        EXPECT_TRUE(second.owns_lock());
        EXPECT_FALSE(mutex.try_lock());
    }
    std::unique_lock writer(mutex);
    EXPECT_FALSE(mutex.try_lock_shared());
    std::jthread other([&] { EXPECT_FALSE(mutex.try_lock()); });
}

// A reader holds the lock and a writer waits for it: a reader that arrives now must wait until the
// writer has had its turn.
TEST(SharedMutexTest, WaitingWriterHoldsBackNewReaders) {
    SharedMutex mutex;
    std::mutex events_mutex;
    std::string events;
    auto record = [&](char e) {
        std::lock_guard lock(events_mutex);
        events += e;
    };

    std::shared_lock first_reader(mutex);
    std::jthread writer([&] {
        std::unique_lock lock(mutex);
        record('W');
    });
    // The writer is waiting as soon as new shared requests are refused; a lock that lets
    // readers overtake never refuses them.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mutex.try_lock_shared()) {
        mutex.unlock_shared();
        if (std::chrono::steady_clock::now() > giveUp) {
            first_reader.unlock();
            FAIL() << "a waiting writer never held back a new reader";
        }
        std::this_thread::yield();
    }
    std::atomic<bool> reader_started{false};
    std::jthread second_reader([&] {
        reader_started = true;
        std::shared_lock lock(mutex);
        record('R');
    });
    while (!reader_started) std::this_thread::yield();
    first_reader.unlock();
    writer.join();
    second_reader.join();
    EXPECT_EQ(events, "WR");
}

TEST(SharedMutexTest, ReadersAndWritersNeverOverlap) {
    SharedMutex mutex;
    long a = 0, b = 0;  // the writers keep them equal; plain variables, so ThreadSanitizer checks
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard lock(mutex);
                ++a;
                ++b;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::shared_lock lock(mutex);
                ASSERT_EQ(a, b);
            }
        });
    }
    threads.clear();
    EXPECT_EQ(a, 4 * 2000);
}

}  // namespace
}  // namespace core::sync

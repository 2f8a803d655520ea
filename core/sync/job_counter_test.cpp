/*
 * Tests JobCounter: Wait returns at once at zero, returns only after the last Done, and misuse
 * throws std::logic_error.
 */
#include "core/sync/job_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace core::sync {
namespace {

TEST(JobCounterTest, WaitWithNoJobsReturnsAtOnce) {
    JobCounter jobs;
    jobs.Wait();
    jobs.Add(2);
    jobs.Done();
    jobs.Done();
    // The count is back at zero, so this second Wait also returns at once.
    jobs.Wait();
}

TEST(JobCounterTest, WaitReturnsAfterTheLastJobIsDone) {
    constexpr int kJobs = 4;
    JobCounter jobs;
    std::atomic<int> finished{0};
    jobs.Add(kJobs);
    std::vector<std::jthread> workers;
    for (int i = 0; i < kJobs; ++i) {
        workers.emplace_back([&] {
            ++finished;
            jobs.Done();
        });
    }
    jobs.Wait();
    EXPECT_EQ(finished.load(), kJobs);
}

TEST(JobCounterTest, WaitBlocksUntilTheLastDone) {
    // Many rounds give the waiter thread many chances to run before Done; a Wait that returned
    // early would record W before D.
    for (int round = 0; round < 200; ++round) {
        JobCounter jobs;
        std::mutex mutex;
        std::string events;
        auto record = [&](char e) {
            std::lock_guard lock(mutex);
            events += e;
        };
        jobs.Add(1);
        std::jthread waiter([&] {
            jobs.Wait();
            record('W');
        });
        record('D');
        jobs.Done();
        waiter.join();
        ASSERT_EQ(events, "DW") << "round " << round;
    }
}

TEST(JobCounterTest, MisuseIsAProgrammingFault) {
    JobCounter jobs;
    EXPECT_THROW(jobs.Done(), std::logic_error);
    EXPECT_THROW(jobs.Add(-1), std::logic_error);
    // The throwing Done and Add left the count at zero, so this Wait returns at once.
    jobs.Wait();
}

}  // namespace
}  // namespace core::sync

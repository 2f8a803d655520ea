// JobCounter: counts running jobs; Wait blocks until the count is zero.
//
// Add(n) before starting n jobs, Done() as each job ends, Wait() until none runs (at once when none
// does). Adding a negative number or more Done calls than jobs added are programming faults
// (std::logic_error).
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace core::sync {

class JobCounter {
  public:
    JobCounter() = default;
    JobCounter(const JobCounter&) = delete;
    JobCounter& operator=(const JobCounter&) = delete;

    void Add(int n = 1);
    void Done();
    void Wait();

  private:
    std::mutex mutex_;
    std::condition_variable zero_;
    std::int64_t count_ = 0;  // guarded by mutex_
};

}  // namespace core::sync

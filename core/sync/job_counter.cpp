/*
 * Tracks a mutex-guarded count of running jobs; Wait sleeps on a condition variable until Done
 * brings the count to zero.
 */
#include "core/sync/job_counter.h"

#include <stdexcept>

namespace core::sync {

void JobCounter::Add(int n) {
    if (n < 0) throw std::logic_error("job counter: negative add");
    std::lock_guard lock(mutex_);
    count_ += n;
}

void JobCounter::Done() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) throw std::logic_error("job counter: more done than added");
    // Only the step to zero notifies; Wait's predicate rechecks the count, so other wake-ups don't
    // end it.
    if (--count_ == 0) zero_.notify_all();
}

void JobCounter::Wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace core::sync

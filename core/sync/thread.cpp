#include "core/sync/thread.h"

#include <atomic>

namespace core::sync {

namespace {

// The start that fails, counted down as threads start; 0: none.
std::atomic<int> failingStart{0};

}  // namespace

bool detail::ThreadStartFails() {
    int left = failingStart.load();
    // Counts down to the failing start; the start that takes it from 1 to 0 fails.
    while (left > 0 && !failingStart.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

FailThreadStart::FailThreadStart(int nth) {
    failingStart.store(nth);
}

FailThreadStart::~FailThreadStart() {
    failingStart.store(0);
}

}  // namespace core::sync

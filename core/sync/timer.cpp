/*
 * Implements the one-shot timer on the wait engine: TimerOp reads armed_ and deadline_ under the
 * timer's mutex, while Arm resets them and pokes parked waiters so they recompute their wake time.
 */
#include "core/sync/timer.h"

namespace core::sync {
namespace detail {

TimerOp::TimerOp(Timer& timer)
    : PolledOp(timer.mutex_, timer.sleepers_, &timer.clock_), timer_(timer) {}

bool TimerOp::Ready() const { return timer_.armed_ && timer_.clock_.Now() >= timer_.deadline_; }

bool TimerOp::TryTake() {
    if (!Ready()) return false;
    // Disarming here means the expiry is taken exactly once, and a later Stop then returns false.
    timer_.armed_ = false;
    return true;
}

std::optional<Clock::TimePoint> TimerOp::WakeAt() const {
    if (!timer_.armed_) return std::nullopt;
    return timer_.clock_.SteadyDeadline(timer_.deadline_);
}

}  // namespace detail

void Timer::Arm(Clock::Duration d) {
    {
        std::lock_guard lock(mutex_);
        // Room for the wakes is made before armed_ changes, so the pokes below cannot fail for
        // memory.
        sleepers_.Reserve();
        armed_ = true;
        deadline_ = clock_.After(d);
        sleepers_.WakeAll();
    }
    detail::WakePending();
}

bool Timer::Stop() {
    std::lock_guard lock(mutex_);
    bool was_armed = armed_;
    armed_ = false;
    return was_armed;
}

void Timer::Wait() {
    detail::TimerOp op(*this);
    detail::Op* ops[] = {&op};
    detail::Perform(ops, nullptr, true);
}

}  // namespace core::sync

#include "core/sync/clock.h"

#include "core/sync/wait.h"

namespace core::sync {
namespace {

class Steady final : public Clock {
  public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    std::optional<TimePoint> SteadyDeadline(TimePoint t) const override { return t; }
};

}  // namespace

Clock::TimePoint Clock::After(Duration d) const {
    TimePoint now = Now();
    if (d > TimePoint::max() - now) return TimePoint::max();
    return now + d;
}

Clock& SteadyClock() {
    static Steady clock;
    return clock;
}

ManualClock::ManualClock(TimePoint start)
    : now_(start.time_since_epoch().count()), sleepers_(std::make_unique<detail::Sleepers>()) {}

ManualClock::~ManualClock() = default;

void ManualClock::Advance(Duration d) {
    {
        std::lock_guard lock(mutex_);
        sleepers_->Reserve();
        if (d > Duration::zero()) now_ += d.count();
        sleepers_->WakeAll();
    }
    detail::WakePending();
}

void ManualClock::WaitForSleepers(int n) {
    std::unique_lock lock(mutex_);
    // A wait that a counterpart has already completed is no longer blocked, though its thread may
    // not have come back to take itself off the clock yet.
    parked_changed_.wait(lock, [&] { return sleepers_->CountUnclaimed() >= n; });
}

void ManualClock::AddSleeper(detail::Waiter* waiter) {
    std::lock_guard lock(mutex_);
    sleepers_->Add(waiter);
    parked_changed_.notify_all();
}

void ManualClock::RemoveSleeper(detail::Waiter* waiter) {
    std::lock_guard lock(mutex_);
    sleepers_->Remove(waiter);
}

}  // namespace core::sync

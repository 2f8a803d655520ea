// Clock: the time source of timers, tickers and timed waits.
//
// SteadyClock() is the process's monotonic clock. ManualClock stands still until a test moves it,
// so tests of time-driven behaviour need no sleeping: Advance() wakes every wait that depends on
// it. Time points of every clock are std::chrono::steady_clock time points; a ManualClock's epoch
// is whatever it was started at.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace core::sync {

namespace detail {
class Sleepers;
class Waiter;
}

class Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual TimePoint Now() const = 0;

    // Now() + d, saturated at TimePoint::max() (so "wait a very long time" never overflows).
    TimePoint After(Duration d) const;

    // Hooks of the wait engine, for core/sync only.
    //
    // The steady-clock moment at which this clock reaches `t` by itself, or nullopt when it moves
    // only when told: such a clock pokes the registered waiters itself whenever it moves.
    virtual std::optional<TimePoint> SteadyDeadline(TimePoint t) const = 0;
    virtual void AddSleeper(detail::Waiter* /*waiter*/) {}
    virtual void RemoveSleeper(detail::Waiter* /*waiter*/) {}
};

// The process-wide monotonic clock (std::chrono::steady_clock).
Clock& SteadyClock();

// A clock that moves only by Advance(). For tests.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(TimePoint start = TimePoint{});
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    TimePoint Now() const override { return TimePoint{Duration{now_.load()}}; }

    // Moves the clock forward by `d` (not backwards) and wakes every wait that involves this clock.
    void Advance(Duration d);

    // Blocks until at least `n` waits are parked on this clock, so a test knows that a loop is
    // blocked before it acts. A wait counts once for each of its timers, tickers and time limits
    // on this clock.
    void WaitForSleepers(int n);

    std::optional<TimePoint> SteadyDeadline(TimePoint) const override { return std::nullopt; }
    void AddSleeper(detail::Waiter* waiter) override;
    void RemoveSleeper(detail::Waiter* waiter) override;

  private:
    std::atomic<Duration::rep> now_;  // ticks since the steady epoch
    std::mutex mutex_;  // taken inside the locks of a wait's objects, so it takes none of them
    std::unique_ptr<detail::Sleepers> sleepers_;  // guarded by mutex_
    std::condition_variable parked_changed_;
};

}  // namespace core::sync

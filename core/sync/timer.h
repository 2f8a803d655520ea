// Timer: a one-shot timer whose expiry is taken once, by a Select case or by Wait.
//
// A timer is made stopped. Arm(d) sets it to expire d from now and replaces any earlier expiry,
// also one that is due but not yet taken. Once due, the expiry stays pending until one waiter takes
// it; then the timer is stopped again.
//
// Stop() cancels the pending expiry and says whether there was one. Stop and the taking of an
// expiry are serialised, so the result is exact:
//   - true: the timer was armed and its expiry had not been taken (whether or not it was due); no
//     one will ever take that expiry;
//   - false: there was nothing to cancel: the timer was never armed, was stopped already, or its
//     expiry has been taken (by a select whose handler may still be running).
//
// Thread-safety: all members may be called from any thread. The timer must outlive every wait on
// it.
#pragma once

#include <mutex>
#include <optional>

#include "core/sync/clock.h"
#include "core/sync/wait.h"

namespace core::sync {

class Timer;

namespace detail {

// Taking a timer's expiry.
class TimerOp : public PolledOp {
  public:
    explicit TimerOp(Timer& timer);
    bool TryTake() override;
    bool Ready() const override;
    std::optional<Clock::TimePoint> WakeAt() const override;

  private:
    Timer& timer_;
};

}  // namespace detail

class Timer {
  public:
    explicit Timer(Clock& clock = SteadyClock()) : clock_(clock) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Sets the expiry to `d` from now (at once when d <= 0), replacing any earlier one.
    void Arm(Clock::Duration d);

    // Cancels the pending expiry; true when there was one (see above).
    bool Stop();

    // Waits until the expiry is due and takes it. Waits for an Arm when the timer is stopped.
    void Wait();

  private:
    friend class detail::TimerOp;

    Clock& clock_;
    std::mutex mutex_;
    bool armed_ = false;         // guarded by mutex_
    Clock::TimePoint deadline_;  // valid while armed_; guarded by mutex_
    detail::Sleepers sleepers_;  // guarded by mutex_
};

}  // namespace core::sync

// Ticker: ticks on a fixed grid of absolute moments, taken by a Select case or by Wait.
//
// A ticker started at s with period p is due at s + p, s + 2p, ...; pacing never drifts, however
// late its ticks are taken. At most one tick is pending: a waiter that comes late gets one tick,
// and the grid moments it missed are dropped, not made up; the next tick is the next grid moment
// after the taking.
//
// Reset(p) starts a new grid from that moment: the next tick comes one whole new period later, and
// a pending tick of the old grid is dropped. Stop() ends the ticks and drops a pending one; Reset
// starts a stopped ticker again.
//
// Thread-safety: all members may be called from any thread. The ticker must outlive every wait on
// it.
#pragma once

#include <mutex>
#include <optional>

#include "core/sync/clock.h"
#include "core/sync/wait.h"

namespace core::sync {

class Ticker;

namespace detail {

// Taking one tick.
class TickerOp : public PolledOp {
  public:
    explicit TickerOp(Ticker& ticker);
    bool TryTake() override;
    bool Ready() const override;
    std::optional<Clock::TimePoint> WakeAt() const override;

  private:
    Ticker& ticker_;
};

}  // namespace detail

class Ticker {
  public:
    // Starts ticking every `period` from now. A period that is not positive is a programming fault
    // (std::invalid_argument), here and in Reset.
    explicit Ticker(Clock::Duration period, Clock& clock = SteadyClock());
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // Ticks every `period` from now on; the next tick one whole period from now.
    void Reset(Clock::Duration period);

    // No more ticks until the next Reset; a pending tick is dropped.
    void Stop();

    // Waits for the next tick and takes it.
    void Wait();

  private:
    friend class detail::TickerOp;

    void Start(Clock::Duration period);  // under mutex_

    Clock& clock_;
    std::mutex mutex_;
    bool running_ = false;       // guarded by mutex_
    Clock::Duration period_{};   // guarded by mutex_
    Clock::TimePoint next_;      // the next grid moment not yet ticked; guarded by mutex_
    detail::Sleepers sleepers_;  // guarded by mutex_
};

}  // namespace core::sync

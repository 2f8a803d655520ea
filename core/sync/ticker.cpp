/*
 * TickerOp hands the ticker's mutex, sleepers and clock to PolledOp, and reads running_, next_ and
 * period_ to test, take and schedule the pending tick that Start sets up one period out.
 */
#include "core/sync/ticker.h"

#include <stdexcept>

namespace core::sync {
namespace detail {

TickerOp::TickerOp(Ticker& ticker)
    : PolledOp(ticker.mutex_, ticker.sleepers_, &ticker.clock_), ticker_(ticker) {}

bool TickerOp::Ready() const {
    return ticker_.running_ && ticker_.clock_.Now() >= ticker_.next_;
}

bool TickerOp::TryTake() {
    if (!ticker_.running_) return false;
    Clock::TimePoint now = ticker_.clock_.Now();
    if (now < ticker_.next_) return false;
    // Skip the grid moments that passed untaken; the next tick is the first one after now.
    auto missed = (now - ticker_.next_) / ticker_.period_;
    Clock::Duration step = (missed + 1) * ticker_.period_;
    // Clamps at the largest time point instead of wrapping when the grid would run past it.
    bool overflows = step > Clock::TimePoint::max() - ticker_.next_;
    ticker_.next_ = overflows ? Clock::TimePoint::max() : ticker_.next_ + step;
    return true;
}

std::optional<Clock::TimePoint> TickerOp::WakeAt() const {
    if (!ticker_.running_) return std::nullopt;
    return ticker_.clock_.SteadyDeadline(ticker_.next_);
}

}  // namespace detail

Ticker::Ticker(Clock::Duration period, Clock& clock) : clock_(clock) {
    std::lock_guard lock(mutex_);
    Start(period);  // no one can be waiting on it yet
}

void Ticker::Start(Clock::Duration period) {
    if (period <= Clock::Duration::zero())
        throw std::invalid_argument("ticker period must be positive");
    sleepers_.Reserve();
    running_ = true;
    period_ = period;
    next_ = clock_.After(period);
    sleepers_.WakeAll();
}

void Ticker::Reset(Clock::Duration period) {
    {
        std::lock_guard lock(mutex_);
        Start(period);
    }
    detail::WakePending();
}

void Ticker::Stop() {
    std::lock_guard lock(mutex_);
    // Only running_ is cleared: Ready and TryTake check it first, so a tick already due is
    // dropped, and a later Start sets a fresh next_.
    running_ = false;
}

void Ticker::Wait() {
    detail::TickerOp op(*this);
    detail::Op* ops[] = {&op};
    detail::Perform(ops, nullptr, true);
}

}  // namespace core::sync

// The wait engine behind Channel, Select, Timer, Ticker and Reply. Internal to core/sync.
//
// One process-wide mutex (Lock()) guards the state of every channel, timer, ticker and reply slot.
// A thread that waits for the first of several operations (Op) first tries each of them in random
// order; when none can be taken it parks on all of them with a Waiter of its own, which has its own
// condition variable. A channel counterpart completes a parked waiter directly (Waiter::Finish),
// and the value moves from sender to receiver under the lock, so it moves exactly once and a waiter
// never takes two operations. Timers, tickers and reply slots are "polled" operations: a change of
// their state, or their deadline, wakes the parked waiters, which then try them again.
//
// The one lock keeps multi-channel waits free of lock-order problems; its critical sections are
// short and never run user code (handlers run after the lock is released). Values are moved under
// the lock, so a value type's move must not use core/sync itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/sync/clock.h"

namespace core::sync::detail {

// The engine's lock.
std::mutex& Lock();

// Condition variables of parked waiters to wake when an object's state changes. Guarded by Lock().
class Sleepers {
  public:
    void Add(std::condition_variable* cv) { list_.push_back(cv); }
    void Remove(std::condition_variable* cv);
    void WakeAll() const;

  private:
    std::vector<std::condition_variable*> list_;
};

class Waiter;

// One operation that a waiting thread may take. All members but Run are called under Lock().
class Op {
  public:
    virtual ~Op() = default;

    // Takes the operation when it can complete now; returns whether it did.
    virtual bool TryTake() = 0;

    // Registers the waiter so that a counterpart can complete it (channels) or so that a change of
    // state wakes it (polled operations). `index` is the operation's place in the wait.
    virtual void Park(Waiter& waiter, int index) = 0;

    // Undoes Park. Harmless when not parked.
    virtual void Unpark() = 0;

    // Whether the waiter must try the operation again each time it wakes.
    virtual bool Polled() const { return false; }

    // For polled operations: the steady-clock moment at which TryTake may succeed by itself.
    virtual std::optional<Clock::TimePoint> WakeAt() const { return std::nullopt; }

    // After the operation was taken, without the lock: the caller's handler.
    virtual void Run() {}
};

// A thread blocked in Perform.
class Waiter {
  public:
    explicit Waiter(std::span<Op* const> ops) : ops_(ops) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Under Lock(): ends the wait with the operation at `index` taken (-1: none, time-out), unparks
    // every operation of the wait and wakes the thread.
    void Finish(int index);

    std::condition_variable& Cv() { return cv_; }
    bool Done() const { return done_; }
    int Chosen() const { return chosen_; }

  private:
    std::span<Op* const> ops_;
    std::condition_variable cv_;
    bool done_ = false;  // guarded by Lock()
    int chosen_ = -1;    // guarded by Lock()
};

// A polled operation on an object that keeps its parked waiters in `sleepers`; `clock`, when the
// operation depends on time, is told about the waiter too (a ManualClock wakes it when moved).
class PolledOp : public Op {
  public:
    PolledOp(Sleepers& sleepers, Clock* clock) : sleepers_(sleepers), clock_(clock) {}
    void Park(Waiter& waiter, int index) override;
    void Unpark() override;
    bool Polled() const override { return true; }

  private:
    Sleepers& sleepers_;
    Clock* clock_;
    std::condition_variable* parked_ = nullptr;
};

// A time limit for Perform.
struct Deadline {
    Clock* clock;
    Clock::TimePoint at;
};

// The most operations one wait may hold.
inline constexpr int kMaxOps = 64;

// Takes exactly one of `ops` and returns its index, trying them in random order so that none is
// always preferred. Waits while none can be taken: for ever when `block` and no `deadline`, until
// the deadline when there is one (then -1), not at all when `block` is false (then -1).
// The caller runs the taken operation's Run() afterwards.
int Perform(std::span<Op* const> ops, const Deadline* deadline, bool block);

}  // namespace core::sync::detail

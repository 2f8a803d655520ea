// The wait engine behind Channel, Select, Timer, Ticker and Reply. Internal to core/sync.
//
// Every channel, timer, ticker and reply slot has a mutex of its own; nothing is shared between
// objects, so threads that use different objects never meet on a lock. A thread that waits for the
// first of several operations (Op) locks the objects of all of them, in address order (so two waits
// on the same objects can never deadlock), and tries each operation in random order. When none can
// be taken it parks on all of them with a Waiter of its own, unlocks, and sleeps on the waiter's
// state word.
//
// A parked waiter is ended by whoever claims it first (Waiter::Claim, one atomic compare-exchange):
// a channel counterpart or a Close, under that channel's lock, or the waiter itself when one of its
// polled operations (timers, tickers, reply slots) became ready or its time limit passed. The
// claimer then completes the operation and wakes the thread. A channel counterpart that finds a
// parked operation whose waiter was already claimed by another case drops it from the queue and
// tries the next one, so a waiter never takes two operations and a value moves exactly once, under
// the channel's lock. The claimer also takes the waiter's other operations off the object it holds.
// After waking, the waiter locks its other objects again and takes its remaining operations off
// them; it never touches the object that completed it again. Either side may destroy a channel as
// soon as its own operation returns (a reply sent on a channel that lives on the receiver's stack),
// so neither may touch the channel once the other can have returned.
//
// Polled operations do not complete a waiter from outside: a change of their state pokes the parked
// waiters (Waiter::Poke), which then try them again. Their deadlines are the waiter's own timed
// sleep, so a timer or ticker firing touches no lock but its own.
//
// A thread is woken (completed or poked) only after the object lock held while deciding so has been
// released (WakePending), so the woken thread never runs straight into a lock its waker still
// holds. A waiter has no lock of its own: its state is one atomic word that wakers change with a
// compare-exchange, and the thread sleeps on that word (a futex on Linux), so a wake costs one
// system call and only when the thread is asleep. Since wakes come after the locks are released, a
// waker may still be signalling a waiter whose wait has ended: every thread has one Waiter for all
// its waits, which lives as long as the thread (and, at its end, until no waker holds it any more).
// A late signal is harmless: a wait ends only when it was completed, and a late poke makes the next
// wait try its operations once more.
//
// Lock order: object mutexes (by address), then a ManualClock's mutex. Critical sections are short
// and never run user code (handlers run after every lock is released). Values are moved under a
// channel's lock, so a value type's move must not use core/sync itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/sync/clock.h"

namespace core::sync::detail {

class Op;

// A thread blocked in Perform; one per thread (ThisThreadWaiter), used by each of its waits in turn.
class Waiter {
  public:
    Waiter() = default;
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Starts a wait for `ops`; `seen` is where Sleep starts counting pokes.
    void Begin(std::span<Op* const> ops, unsigned& seen);

    // Claims the wait for one operation; false when it was claimed already. Whoever claims it must
    // then Complete it (while still holding the lock of the object involved).
    bool Claim() {
        bool expected = false;
        return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    }

    bool Claimed() const { return claimed_.load(std::memory_order_acquire); }

    // After Claim: ends the wait with the operation at `index` taken (-1: none, the time limit).
    // `by` is the object mutex the claimer holds when it is not the waiting thread itself: the
    // waiter's operations on that object are taken off it here, and the thread is woken by the
    // claimer's WakePending once that mutex is released.
    void Complete(int index, std::mutex* by);

    // Under the lock of a polled object the waiter is parked on, whose state changed (or under a
    // ManualClock's, which moved): the thread is to try its operations again. It is woken by the
    // caller's WakePending once that lock is released.
    void Poke();

    // Blocks until the wait is complete (true), or until a poke newer than `seen`, or `wake` (false).
    bool Sleep(unsigned& seen, std::optional<Clock::TimePoint> wake);

    // After Sleep returned true.
    int Chosen() const { return chosen_; }
    std::mutex* CompletedBy() const { return by_; }

  private:
    friend void WakePending();
    void Signal(bool done);

    // The bits of state_.
    static constexpr std::uint32_t kDone = 1;    // the wait is complete
    static constexpr std::uint32_t kAsleep = 2;  // the thread sleeps, or is about to: wake it
    static constexpr std::uint32_t kPoke = 4;    // the rest counts pokes (wrapping)

    // Blocks while state_ holds `expected`, until `until` at most; may return early.
    void SleepWhile(std::uint32_t expected, std::optional<Clock::TimePoint> until);
    // Wakes the thread blocked in SleepWhile, if any.
    void WakeSleeper();

    std::span<Op* const> ops_;
    std::atomic<bool> claimed_{false};
    std::atomic<std::uint32_t> state_{0};
    int chosen_ = -1;            // written by the claimer before kDone
    std::mutex* by_ = nullptr;   // written by the claimer before kDone
    std::atomic<int> holds_{0};  // wakers yet to be done with this waiter
#if !defined(__linux__)
    // Without a futex: a sleep on state_ is a condition variable's.
    std::mutex sleepMutex_;
    std::condition_variable sleepCv_;
#endif
};

// The calling thread's waiter.
Waiter& ThisThreadWaiter();

// Wakes the waiters this thread completed or poked and has not woken yet. Called after releasing
// the lock held while doing so.
void WakePending();

// Makes room for `n` more wakes on this thread before a claim, so that completing or poking a
// waiter never fails for memory once its wait is decided (it throws std::bad_alloc before).
void ReserveWakes(std::size_t n);

// Parked waiters to poke when a polled object's state changes. Guarded by that object's mutex.
class Sleepers {
  public:
    void Add(Waiter* waiter) { list_.push_back(waiter); }
    void Remove(Waiter* waiter);
    // Makes room for waking every entry (ReserveWakes): called before the state change that
    // WakeAll reports, so that a change is never made without its wakes.
    void Reserve() const;
    void WakeAll() const;
    // The entries whose wait no one has claimed yet.
    int CountUnclaimed() const;

  private:
    std::vector<Waiter*> list_;
};

// One operation that a waiting thread may take. All members but Mutex, Polled and Run are called
// with Mutex() held.
class Op {
  public:
    virtual ~Op() = default;

    // The mutex of the object the operation acts on.
    virtual std::mutex& Mutex() const = 0;

    // Takes the operation when it can complete now; returns whether it did. Called before the
    // thread parks (so no one else can have claimed its wait yet), and for a polled operation also
    // after parking, once Ready said yes and the thread has claimed its own wait.
    virtual bool TryTake() = 0;

    // Registers the waiter so that a counterpart can complete it (channels) or so that a change of
    // state pokes it (polled operations). `index` is the operation's place in the wait.
    virtual void Park(Waiter& waiter, int index) = 0;

    // Undoes Park. Harmless when not parked (a counterpart may have taken it off already).
    virtual void Unpark() = 0;

    // Whether the waiter must try the operation again each time it wakes.
    virtual bool Polled() const { return false; }

    // For polled operations: whether TryTake would succeed now.
    virtual bool Ready() const { return false; }

    // For polled operations: the steady-clock moment at which TryTake may succeed by itself.
    virtual std::optional<Clock::TimePoint> WakeAt() const { return std::nullopt; }

    // After the operation was taken, with no lock held: the caller's handler.
    virtual void Run() {}
};

// A polled operation on an object guarded by `mutex` that keeps its parked waiters in `sleepers`;
// `clock`, when the operation depends on time, is told about the waiter too (a ManualClock pokes it
// when moved).
class PolledOp : public Op {
  public:
    PolledOp(std::mutex& mutex, Sleepers& sleepers, Clock* clock)
        : mutex_(mutex), sleepers_(sleepers), clock_(clock) {}
    std::mutex& Mutex() const override { return mutex_; }
    void Park(Waiter& waiter, int index) override;
    void Unpark() override;
    bool Polled() const override { return true; }

  private:
    std::mutex& mutex_;
    Sleepers& sleepers_;
    Clock* clock_;
    Waiter* parked_ = nullptr;
};

// Scratch space of one wait: on the stack for the few cases of the usual select, on the heap for
// more (a thread's stack holds one of these per wait in progress, for as long as it lives).
template <typename T, int kInline = 8>
class Scratch {
  public:
    explicit Scratch(int n) {
        if (n > kInline) {
            heap_ = std::make_unique<T[]>(n);
            data_ = heap_.get();
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    T& operator[](int i) { return data_[i]; }
    const T& operator[](int i) const { return data_[i]; }
    T* begin() { return data_; }

  private:
    T inline_[kInline] = {};
    std::unique_ptr<T[]> heap_;
    T* data_ = inline_;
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

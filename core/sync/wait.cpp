#include "core/sync/wait.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace core::sync::detail {
namespace {

void Shuffle(int* order, int n) {
    std::iota(order, order + n, 0);
    if (n < 2) return;
    thread_local std::minstd_rand rng{std::random_device{}()};
    for (int i = n - 1; i > 0; --i) {
        std::uniform_int_distribution<int> pick(0, i);
        std::swap(order[i], order[pick(rng)]);
    }
}

std::optional<Clock::TimePoint> Earlier(std::optional<Clock::TimePoint> a,
                                        std::optional<Clock::TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The distinct mutexes of a wait's objects, locked and unlocked together, always in address order:
// all of them (but the one of the object that completed the wait, which may be gone), or only those
// of the polled operations.
class LockSet {
  public:
    LockSet(std::span<Op* const> ops, const Scratch<std::mutex*>& mutexes)
        : entries_(int(ops.size())) {
        const int n = int(ops.size());
        for (int i = 0; i < n; ++i) entries_[i] = {mutexes[i], ops[i]->Polled()};
        auto byMutex = [](const Entry& a, const Entry& b) { return std::less<>()(a.mutex, b.mutex); };
        std::sort(entries_.begin(), entries_.begin() + n, byMutex);
        n_ = int(std::unique(entries_.begin(), entries_.begin() + n,
                             [](const Entry& a, const Entry& b) { return a.mutex == b.mutex; }) -
                 entries_.begin());
    }
    LockSet(const LockSet&) = delete;
    LockSet& operator=(const LockSet&) = delete;
    ~LockSet() {
        if (held_) Unlock();
    }

    // Locks every mutex but `except`, or with `polledOnly` only those of polled operations.
    void Lock(std::mutex* except = nullptr, bool polledOnly = false) {
        except_ = except;
        polledOnly_ = polledOnly;
        for (int i = 0; i < n_; ++i) {
            if (Included(entries_[i])) entries_[i].mutex->lock();
        }
        held_ = true;
    }

    // Unlocks what Lock locked.
    void Unlock() {
        for (int i = n_; i-- > 0;) {
            if (Included(entries_[i])) entries_[i].mutex->unlock();
        }
        held_ = false;
    }

  private:
    struct Entry {
        std::mutex* mutex = nullptr;
        bool polled = false;  // an object is either a channel or polled, never both
    };

    bool Included(const Entry& e) const {
        return e.mutex != except_ && (e.polled || !polledOnly_);
    }

    Scratch<Entry> entries_;
    int n_ = 0;
    std::mutex* except_ = nullptr;
    bool polledOnly_ = false;
    bool held_ = false;
};

// Waiters this thread completed (true) or poked (false) and has not woken yet: at most one for a
// channel operation, any number for a Close or a change of a polled object.
struct PendingWake {
    Waiter* waiter;
    bool done;
};
thread_local std::vector<PendingWake> pending;

}  // namespace

void ReserveWakes(std::size_t n) {
    if (pending.capacity() - pending.size() >= n) return;
    pending.reserve(std::max(pending.size() + n, 2 * pending.capacity()));
}

void Waiter::Complete(int index, std::mutex* by) {
    chosen_ = index;
    by_ = by;
    if (!by) {
        // The waiting thread itself.
        state_.fetch_or(kDone, std::memory_order_relaxed);
        return;
    }
    for (Op* op : ops_) {
        if (&op->Mutex() == by) op->Unpark();
    }
    holds_.fetch_add(1, std::memory_order_relaxed);
    pending.push_back({this, true});
}

void Waiter::Poke() {
    holds_.fetch_add(1, std::memory_order_relaxed);
    pending.push_back({this, false});
}

void Waiter::Signal(bool done) {
    // Release: the claimer's chosen_ and by_ are the woken thread's to read.
    std::uint32_t old = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(old, (done ? old | kDone : old + kPoke) & ~kAsleep,
                                         std::memory_order_release, std::memory_order_relaxed)) {
    }
    if (old & kAsleep) WakeSleeper();
    holds_.fetch_sub(1, std::memory_order_release);
}

Waiter::~Waiter() {
    // A waker still holding the waiter is past every lock and about to finish its signal.
    while (holds_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void Waiter::Begin(std::span<Op* const> ops, unsigned& seen) {
    ops_ = ops;
    claimed_.store(false, std::memory_order_relaxed);
    chosen_ = -1;
    by_ = nullptr;
    // A waker of the previous wait may still poke: its poke counts from here on.
    seen = state_.fetch_and(~(kDone | kAsleep), std::memory_order_relaxed) & ~(kDone | kAsleep);
}

Waiter& ThisThreadWaiter() {
    thread_local Waiter waiter;
    return waiter;
}

void WakePending() {
    for (const PendingWake& wake : pending) wake.waiter->Signal(wake.done);
    pending.clear();
}

bool Waiter::Sleep(unsigned& seen, std::optional<Clock::TimePoint> wake) {
    for (;;) {
        std::uint32_t state = state_.load(std::memory_order_acquire);
        const std::uint32_t pokes = state & ~(kDone | kAsleep);
        if ((state & kDone) || pokes != seen) {
            seen = pokes;
            return (state & kDone) != 0;
        }
        if (wake && std::chrono::steady_clock::now() >= *wake) return false;
        // Say so before sleeping: a waker that changes the word after this wakes the thread, one
        // that changed it before makes the sleep return at once.
        if (!(state & kAsleep) &&
            !state_.compare_exchange_weak(state, state | kAsleep, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            continue;
        }
        SleepWhile(state | kAsleep, wake);
    }
}

#if defined(__linux__)

void Waiter::SleepWhile(std::uint32_t expected, std::optional<Clock::TimePoint> until) {
    static_assert(sizeof(state_) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    // An absolute time on CLOCK_MONOTONIC, the steady clock's. A deadline years away (up to
    // TimePoint::max()) is cut to a year from now, so the nanoseconds cannot overflow; the
    // caller sleeps again.
    timespec at{};
    const timespec* timeout = nullptr;
    if (until) {
        constexpr auto kYear = std::chrono::hours(24 * 365);
        const auto now = std::chrono::steady_clock::now();
        const Clock::TimePoint limit = *until - now > kYear ? now + kYear : *until;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(limit.time_since_epoch(), Clock::Duration::zero()));
        at.tv_sec = time_t(ns.count() / 1'000'000'000);
        at.tv_nsec = long(ns.count() % 1'000'000'000);
        timeout = &at;
    }
    // Returns at a wake, a change of the word before the sleep, the time-out or a signal; the
    // caller looks at the word again in every case.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_),
            FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, timeout, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void Waiter::WakeSleeper() {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
            1, nullptr, nullptr, 0);
}

#else

void Waiter::SleepWhile(std::uint32_t expected, std::optional<Clock::TimePoint> until) {
    std::unique_lock lock(sleepMutex_);
    auto changed = [&] { return state_.load(std::memory_order_acquire) != expected; };
    if (until) {
        sleepCv_.wait_until(lock, *until, changed);
    } else {
        sleepCv_.wait(lock, changed);
    }
}

void Waiter::WakeSleeper() {
    // Through the mutex: the sleeper is either before its look at the word or inside the wait.
    { std::lock_guard lock(sleepMutex_); }
    sleepCv_.notify_one();
}

#endif

void Sleepers::Remove(Waiter* waiter) {
    auto it = std::find(list_.begin(), list_.end(), waiter);
    if (it != list_.end()) list_.erase(it);
}

void Sleepers::Reserve() const {
    ReserveWakes(list_.size());
}

void Sleepers::WakeAll() const {
    Reserve();
    for (Waiter* waiter : list_) waiter->Poke();
}

int Sleepers::CountUnclaimed() const {
    return int(std::count_if(list_.begin(), list_.end(),
                             [](const Waiter* waiter) { return !waiter->Claimed(); }));
}

void PolledOp::Park(Waiter& waiter, int) {
    parked_ = &waiter;
    sleepers_.Add(parked_);
    if (clock_) clock_->AddSleeper(parked_);
}

void PolledOp::Unpark() {
    if (!parked_) return;
    sleepers_.Remove(parked_);
    if (clock_) clock_->RemoveSleeper(parked_);
    parked_ = nullptr;
}

namespace {

// By the waiting thread with the locks of its polled operations held: takes a polled operation
// that is ready, or ends the wait at its time limit, claiming the wait first (a channel counterpart
// may claim it at any moment). Otherwise `wake` becomes the moment to try again.
bool TakeReadyOrExpire(std::span<Op* const> ops, const int* order, const Deadline* deadline,
                       Waiter& waiter, std::optional<Clock::TimePoint>& wake) {
    const int n = static_cast<int>(ops.size());
    wake.reset();
    if (waiter.Claimed()) return false;
    for (int k = 0; k < n; ++k) {
        Op* op = ops[order[k]];
        if (op->Polled() && op->Ready()) {
            if (!waiter.Claim()) return false;
            op->TryTake();
            waiter.Complete(order[k], nullptr);
            return true;
        }
    }
    if (deadline && deadline->clock->Now() >= deadline->at) {
        if (!waiter.Claim()) return false;
        waiter.Complete(-1, nullptr);
        return true;
    }
    if (deadline) wake = deadline->clock->SteadyDeadline(deadline->at);
    for (Op* op : ops) {
        if (op->Polled()) wake = Earlier(wake, op->WakeAt());
    }
    return false;
}

}  // namespace

int Perform(std::span<Op* const> ops, const Deadline* deadline, bool block) {
    const int n = static_cast<int>(ops.size());
    if (n > kMaxOps) throw std::logic_error("too many operations in one wait");
    Scratch<int> order(n);
    Shuffle(order.begin(), n);

    // Taken now, while every object is known to be alive.
    Scratch<std::mutex*> mutexes(n);
    for (int i = 0; i < n; ++i) mutexes[i] = &ops[i]->Mutex();
    LockSet locks(ops, mutexes);
    locks.Lock();
    for (int k = 0; k < n; ++k) {
        if (ops[order[k]]->TryTake()) {
            locks.Unlock();
            WakePending();
            return order[k];
        }
    }
    if (!block) return -1;
    if (deadline && deadline->clock->Now() >= deadline->at) return -1;

    Waiter& waiter = ThisThreadWaiter();
    unsigned seen = 0;
    waiter.Begin(ops, seen);
    // Parking takes memory (a place in a queue); when it fails, no operation may stay parked
    // with a waiter whose wait has thrown. Nobody can have claimed it: every lock is held.
    int parked = 0;
    try {
        for (; parked < n; ++parked) ops[parked]->Park(waiter, parked);
        if (deadline) deadline->clock->AddSleeper(&waiter);
    } catch (...) {
        for (int i = 0; i < std::min(parked + 1, n); ++i) ops[i]->Unpark();
        throw;
    }
    // Once more with every lock held, now that the waiter is registered: this catches a
    // ManualClock moved in between, and no one else can claim the wait meanwhile.
    std::optional<Clock::TimePoint> wake;
    if (!TakeReadyOrExpire(ops, order.begin(), deadline, waiter, wake)) {
        locks.Unlock();
        // Polled operations are tried again with their own locks only: a channel lock taken now
        // could belong to a channel whose counterpart has just completed the wait and whose owner
        // has destroyed it since. Channel counterparts and this thread race for the wait only
        // through Waiter::Claim. Woken by a counterpart, by a change of a polled operation, its
        // deadline, the time limit or spuriously.
        while (!waiter.Sleep(seen, wake)) {
            locks.Lock(nullptr, /*polledOnly=*/true);
            const bool taken = TakeReadyOrExpire(ops, order.begin(), deadline, waiter, wake);
            locks.Unlock();
            if (taken) break;
        }
        // The object that completed the wait may be gone already; it took this wait's operations
        // off itself.
        locks.Lock(waiter.CompletedBy());
    }
    for (int i = 0; i < n; ++i) {
        if (mutexes[i] != waiter.CompletedBy()) ops[i]->Unpark();
    }
    if (deadline) deadline->clock->RemoveSleeper(&waiter);
    return waiter.Chosen();
}

}  // namespace core::sync::detail

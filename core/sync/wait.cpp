#include "core/sync/wait.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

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

// The distinct mutexes of a wait's objects, locked and unlocked together, always in address order.
class LockSet {
  public:
    explicit LockSet(std::span<Op* const> ops) {
        for (Op* op : ops) mutexes_[n_++] = &op->Mutex();
        std::sort(mutexes_, mutexes_ + n_, std::less<>());
        n_ = int(std::unique(mutexes_, mutexes_ + n_) - mutexes_);
    }
    LockSet(const LockSet&) = delete;
    LockSet& operator=(const LockSet&) = delete;
    ~LockSet() {
        if (held_) Unlock();
    }

    void Lock() {
        for (int i = 0; i < n_; ++i) mutexes_[i]->lock();
        held_ = true;
    }
    void Unlock() {
        for (int i = n_; i-- > 0;) mutexes_[i]->unlock();
        held_ = false;
    }

  private:
    std::mutex* mutexes_[kMaxOps];
    int n_ = 0;
    bool held_ = false;
};

}  // namespace

void Waiter::Complete(int index) {
    // The thread may return as soon as it sees done_, so the notification is made under the mutex.
    std::lock_guard lock(mutex_);
    done_ = true;
    chosen_ = index;
    cv_.notify_one();
}

void Waiter::Poke() {
    std::lock_guard lock(mutex_);
    ++pokes_;
    cv_.notify_one();
}

bool Waiter::Sleep(unsigned& seen, std::optional<Clock::TimePoint> wake) {
    std::unique_lock lock(mutex_);
    auto woken = [&] { return done_ || pokes_ != seen; };
    if (wake) {
        cv_.wait_until(lock, *wake, woken);
    } else {
        cv_.wait(lock, woken);
    }
    seen = pokes_;
    return done_;
}

void Sleepers::Remove(Waiter* waiter) {
    auto it = std::find(list_.begin(), list_.end(), waiter);
    if (it != list_.end()) list_.erase(it);
}

void Sleepers::WakeAll() const {
    for (Waiter* waiter : list_) waiter->Poke();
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

int Perform(std::span<Op* const> ops, const Deadline* deadline, bool block) {
    const int n = static_cast<int>(ops.size());
    if (n > kMaxOps) throw std::logic_error("too many operations in one wait");
    int order[kMaxOps];
    Shuffle(order, n);

    LockSet locks(ops);
    locks.Lock();
    for (int k = 0; k < n; ++k) {
        if (ops[order[k]]->TryTake()) return order[k];
    }
    if (!block) return -1;
    if (deadline && deadline->clock->Now() >= deadline->at) return -1;

    Waiter waiter;
    for (int i = 0; i < n; ++i) ops[i]->Park(waiter, i);
    if (deadline) deadline->clock->AddSleeper(&waiter);
    unsigned seen = 0;
    for (;;) {
        // With every lock held no counterpart can be half-way through completing this wait: it is
        // either complete or unclaimed. Polled operations and the time limit are tried here, also
        // right after parking, which catches a ManualClock moved before the waiter was registered.
        if (waiter.Claimed()) break;
        bool taken = false;
        for (int k = 0; k < n && !taken; ++k) {
            Op* op = ops[order[k]];
            if (op->Polled() && op->Ready() && waiter.Claim()) {
                op->TryTake();
                waiter.Complete(order[k]);
                taken = true;
            }
        }
        if (!taken && deadline && deadline->clock->Now() >= deadline->at && waiter.Claim()) {
            waiter.Complete(-1);
            taken = true;
        }
        if (taken) break;
        std::optional<Clock::TimePoint> wake;
        if (deadline) wake = deadline->clock->SteadyDeadline(deadline->at);
        for (Op* op : ops) {
            if (op->Polled()) wake = Earlier(wake, op->WakeAt());
        }
        locks.Unlock();
        // Woken by a counterpart, by a change of a polled operation, its deadline, the time limit
        // or spuriously.
        const bool done = waiter.Sleep(seen, wake);
        locks.Lock();
        if (done) break;
    }
    for (Op* op : ops) op->Unpark();
    if (deadline) deadline->clock->RemoveSleeper(&waiter);
    return waiter.Chosen();
}

}  // namespace core::sync::detail

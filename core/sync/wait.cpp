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

}  // namespace

std::mutex& Lock() {
    static std::mutex mutex;
    return mutex;
}

void Sleepers::Remove(std::condition_variable* cv) {
    auto it = std::find(list_.begin(), list_.end(), cv);
    if (it != list_.end()) list_.erase(it);
}

void Sleepers::WakeAll() const {
    for (auto* cv : list_) cv->notify_one();
}

void Waiter::Finish(int index) {
    done_ = true;
    chosen_ = index;
    for (Op* op : ops_) op->Unpark();
    cv_.notify_one();
}

void PolledOp::Park(Waiter& waiter, int) {
    parked_ = &waiter.Cv();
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

    std::unique_lock lock(Lock());
    for (int k = 0; k < n; ++k) {
        if (ops[order[k]]->TryTake()) return order[k];
    }
    if (!block) return -1;
    if (deadline && deadline->clock->Now() >= deadline->at) return -1;

    Waiter waiter(ops);
    for (int i = 0; i < n; ++i) ops[i]->Park(waiter, i);
    if (deadline) deadline->clock->AddSleeper(&waiter.Cv());
    while (!waiter.Done()) {
        std::optional<Clock::TimePoint> wake;
        if (deadline) wake = deadline->clock->SteadyDeadline(deadline->at);
        for (Op* op : ops) {
            if (op->Polled()) wake = Earlier(wake, op->WakeAt());
        }
        if (wake) {
            waiter.Cv().wait_until(lock, *wake);
        } else {
            waiter.Cv().wait(lock);
        }
        if (waiter.Done()) break;
        // Woken by a change of a polled operation, its deadline, the time limit or spuriously.
        for (int k = 0; k < n && !waiter.Done(); ++k) {
            Op* op = ops[order[k]];
            if (op->Polled() && op->TryTake()) waiter.Finish(order[k]);
        }
        if (!waiter.Done() && deadline && deadline->clock->Now() >= deadline->at) {
            waiter.Finish(-1);
        }
    }
    if (deadline) deadline->clock->RemoveSleeper(&waiter.Cv());
    return waiter.Chosen();
}

}  // namespace core::sync::detail

// Reply<T>: a one-shot reply slot, made by a requester for one request and answered exactly once.
//
// The requester keeps a copy and waits on it (Wait, WaitFor, or a Select case); the serving loop
// answers with Set. Copies share one slot. Answering never waits, so a loop is never held up by a
// requester that gave up waiting; an answer that no one takes is dropped with the last copy.
// A second Set is a programming fault (std::logic_error); so is waiting again after the answer was
// taken. Only one thread should wait on a slot.
//
// T must be nothrow move-constructible (checked at compile time).
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/sync/clock.h"
#include "core/sync/wait.h"

namespace core::sync {

template <typename T>
class Reply;

namespace detail {

// Taking the answer of a reply slot.
template <typename T>
class ReplyOp : public PolledOp {
  public:
    explicit ReplyOp(const Reply<T>& reply)
        : PolledOp(reply.state_->mutex, reply.state_->sleepers, nullptr), state_(reply.state_) {}

    bool Ready() const override { return state_->value.has_value(); }

    bool TryTake() override {
        if (!state_->value) return false;
        value_.emplace(std::move(*state_->value));
        state_->value.reset();
        return true;
    }

    std::optional<T>& Value() { return value_; }

  private:
    std::shared_ptr<typename Reply<T>::State> state_;  // keeps the slot alive while waited on
    std::optional<T> value_;
};

}  // namespace detail

template <typename T>
class Reply {
    static_assert(std::is_nothrow_move_constructible_v<T>,
                  "answers move under the slot's lock, where a throw would strand a waiter");

  public:
    Reply() : state_(std::make_shared<State>()) {}

    // Answers. A second answer is a programming fault.
    void Set(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->answered) throw std::logic_error("reply slot answered twice");
            state_->sleepers.Reserve();
            state_->answered = true;
            state_->value.emplace(std::move(value));
            state_->sleepers.WakeAll();
        }
        detail::WakePending();
    }

    // Waits for the answer and takes it.
    T Wait() const { return *Take(nullptr); }

    // Waits at most `timeout` on `clock` for the answer; nullopt when it did not come in time.
    std::optional<T> WaitFor(Clock::Duration timeout, Clock& clock = SteadyClock()) const {
        detail::Deadline deadline{&clock, clock.After(timeout)};
        return Take(&deadline);
    }

  private:
    friend class detail::ReplyOp<T>;

    struct State {
        std::mutex mutex;
        bool answered = false;      // guarded by mutex
        std::optional<T> value;     // the answer until taken; guarded by mutex
        detail::Sleepers sleepers;  // guarded by mutex
    };

    std::optional<T> Take(const detail::Deadline* deadline) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->answered && !state_->value) {
                throw std::logic_error("reply slot waited on after its answer was taken");
            }
        }
        detail::ReplyOp<T> op(*this);
        detail::Op* ops[] = {&op};
        detail::Perform(ops, deadline, true);
        return std::move(op.Value());
    }

    std::shared_ptr<State> state_;
};

}  // namespace core::sync

// Channel<T>: an unbuffered (rendezvous) channel.
//
// Send waits until a receiver has taken the value; Receive waits until a sender offers one. Nothing
// is ever buffered: a value goes from one sender to one receiver exactly once. Waiting senders and
// receivers are served oldest first. Select (select.h) waits on several channel operations at once.
//
// Close ends the channel for good: every waiting and every later Send returns false (its value
// reached no one), every waiting and every later Receive returns nullopt. Send returns true only
// when a receiver got the value, so a sender never loses a value without knowing.
//
// T must be nothrow move-constructible (checked at compile time).
//
// Thread-safety: all members may be called from any thread. The channel must outlive every
// operation on it.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/sync/wait.h"

namespace core::sync {

template <typename T>
class Channel;

namespace detail {

// A channel operation waits in one of its channel's queues (Self::Queue) until a counterpart or
// Close takes it off and, having claimed its waiter, finishes its wait. Everything here runs under
// the channel's mutex.
template <typename T, typename Self>
class ChannelOp : public Op {
  public:
    explicit ChannelOp(Channel<T>& channel) : channel_(channel) {}

    std::mutex& Mutex() const override { return channel_.mutex_; }

    void Park(Waiter& waiter, int index) override {
        waiter_ = &waiter;
        index_ = index;
        Self::Queue(channel_).push_back(static_cast<Self*>(this));
        parked_ = true;
    }

    void Unpark() override {
        if (!parked_) return;
        auto& queue = Self::Queue(channel_);
        queue.erase(std::find(queue.begin(), queue.end(), static_cast<Self*>(this)));
        parked_ = false;
    }

    // Takes the oldest parked operation off `queue` whose wait it can claim; operations whose
    // waits were ended by another case meanwhile are dropped. Nullptr when none is left.
    static Self* PopClaimed(std::deque<Self*>& queue) {
        while (!queue.empty()) {
            ReserveWakes(1);
            Self* op = queue.front();
            queue.pop_front();
            op->parked_ = false;
            if (op->waiter_->Claim()) return op;
        }
        return nullptr;
    }

  protected:
    // By whoever claimed this operation: ends the wait with this operation taken.
    void Finish() { waiter_->Complete(index_, &channel_.mutex_); }

    Channel<T>& channel_;

  private:
    bool parked_ = false;
    Waiter* waiter_ = nullptr;
    int index_ = -1;
};

template <typename T>
class RecvOp;

// Offering one value on a channel.
template <typename T>
class SendOp : public ChannelOp<T, SendOp<T>> {
  public:
    SendOp(Channel<T>& channel, T value)
        : ChannelOp<T, SendOp<T>>(channel), value_(std::move(value)) {}

    static auto& Queue(Channel<T>& channel) { return channel.senders_; }

    bool TryTake() override {
        if (this->channel_.closed_) return true;
        RecvOp<T>* receiver = RecvOp<T>::PopClaimed(this->channel_.receivers_);
        if (!receiver) return false;
        receiver->Complete(std::move(value_));
        delivered_ = true;
        return true;
    }

    // By a receiver that has taken this parked sender off the queue and claimed it.
    T Take() {
        delivered_ = true;
        T value = std::move(value_);
        this->Finish();
        return value;
    }

    // By Close, after taking this parked sender off the queue and claiming it.
    void Refuse() { this->Finish(); }

    bool Delivered() const { return delivered_; }

  private:
    T value_;
    bool delivered_ = false;
};

// Waiting for one value from a channel.
template <typename T>
class RecvOp : public ChannelOp<T, RecvOp<T>> {
  public:
    explicit RecvOp(Channel<T>& channel) : ChannelOp<T, RecvOp<T>>(channel) {}

    static auto& Queue(Channel<T>& channel) { return channel.receivers_; }

    bool TryTake() override {
        if (SendOp<T>* sender = SendOp<T>::PopClaimed(this->channel_.senders_)) {
            value_.emplace(sender->Take());
            return true;
        }
        return this->channel_.closed_;
    }

    // By a sender (with a value) or by Close (without), after taking this receiver off the queue
    // and claiming it.
    void Complete(std::optional<T> value) {
        if (value) value_.emplace(std::move(*value));
        this->Finish();
    }

    // The value received; nullopt when the channel was closed.
    std::optional<T>& Value() { return value_; }

  private:
    std::optional<T> value_;
};

}  // namespace detail

template <typename T>
class Channel {
    static_assert(std::is_nothrow_move_constructible_v<T>,
                  "values move under the channel's lock, where a throw would strand a waiter");

  public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Offers `value` and waits until a receiver takes it: true. False when the channel is or gets
    // closed first; the value then reached no one.
    bool Send(T value) {
        detail::SendOp<T> op(*this, std::move(value));
        detail::Op* ops[] = {&op};
        detail::Perform(ops, nullptr, true);
        return op.Delivered();
    }

    // Waits for a sender and returns its value; nullopt when the channel is or gets closed first.
    std::optional<T> Receive() {
        detail::RecvOp<T> op(*this);
        detail::Op* ops[] = {&op};
        detail::Perform(ops, nullptr, true);
        return std::move(op.Value());
    }

    // Closes the channel and releases every waiting sender (false) and receiver (nullopt). Closing
    // again does nothing.
    void Close() {
        std::unique_lock lock(mutex_);
        detail::ReserveWakes(senders_.size() + receivers_.size());
        closed_ = true;
        while (auto* sender = detail::SendOp<T>::PopClaimed(senders_)) sender->Refuse();
        while (auto* receiver = detail::RecvOp<T>::PopClaimed(receivers_)) {
            receiver->Complete(std::nullopt);
        }
        lock.unlock();
        detail::WakePending();
    }

  private:
    friend class detail::ChannelOp<T, detail::SendOp<T>>;
    friend class detail::ChannelOp<T, detail::RecvOp<T>>;
    friend class detail::SendOp<T>;
    friend class detail::RecvOp<T>;

    std::mutex mutex_;
    bool closed_ = false;                       // guarded by mutex_
    std::deque<detail::SendOp<T>*> senders_;    // parked senders, oldest first; mutex_
    std::deque<detail::RecvOp<T>*> receivers_;  // parked receivers, oldest first; mutex_
};

}  // namespace core::sync

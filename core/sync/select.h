// Select: waits for the first of several operations and takes exactly one of them.
//
// Cases are channel receives and sends, timer expiries, ticker ticks and reply-slot answers, each
// with its handler. Wait blocks until one case can be taken, takes it, runs its handler (after all
// locks are released) and returns the case's index (0 for the first case added). When several
// cases are ready, one is chosen at random, so no case is always preferred. A value is transferred
// exactly once: a select takes one case only, and a sender whose value it receives is released.
//
//     while (running) {
//         Select()
//             .Recv(writes, [&](PacketWrite w) { w.reply.Set(OnPacket(w.packet)); })
//             .Recv(stops, [&](Reply<bool> done) { done.Set(true); running = false; })
//             .On(reconnect, [&] { Attempt(); })
//             .On(keepalive, [&] { SendKeepalive(); })
//             .Wait();
//     }
//
// Handlers:
//   Recv(channel, f): f(T value), or f(std::optional<T>) to see a close as nullopt. A closed
//       channel makes the case ready; with an f(T) handler that is a programming fault
//       (std::logic_error from Wait), since the value it expects does not exist.
//   Send(channel, value, f): f() once a receiver took the value, or f(bool delivered) to also
//       see a close (false: the value reached no one). With f() a close is a programming fault.
//   On(timer, f), On(ticker, f): f(); the handler may be left out.
//   On(reply, f): f(T answer).
//
// Wait for ever (Wait), up to a time limit (WaitFor: -1 when it passed and no case was taken), or
// not at all (Poll, the "default" form: -1 when no case is ready now). A Select is waited on once;
// build a new one for every pass of a loop. At most 64 cases. Exceptions from a handler propagate
// out of the wait; the case counts as taken.
//
// Thread-safety: a Select belongs to the thread that builds and waits on it; the objects it waits
// on may be shared with any thread and must outlive the wait.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/sync/channel.h"
#include "core/sync/clock.h"
#include "core/sync/reply.h"
#include "core/sync/ticker.h"
#include "core/sync/timer.h"
#include "core/sync/wait.h"

namespace core::sync {

namespace detail {

struct NoHandler {
    void operator()() const {}
};

template <typename T, typename F>
class RecvCase final : public RecvOp<T> {
  public:
    RecvCase(Channel<T>& channel, F f) : RecvOp<T>(channel), f_(std::move(f)) {}
    void Run() override {
        std::optional<T>& value = this->Value();
        if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
            f_(std::move(value));
        } else {
            static_assert(std::is_invocable_v<F&, T>,
                          "a receive handler takes T or std::optional<T>");
            if (!value) throw std::logic_error("select received from a closed channel");
            f_(std::move(*value));
        }
    }

  private:
    F f_;
};

template <typename T, typename F>
class SendCase final : public SendOp<T> {
  public:
    SendCase(Channel<T>& channel, T value, F f)
        : SendOp<T>(channel, std::move(value)), f_(std::move(f)) {}
    void Run() override {
        if constexpr (std::is_invocable_v<F&, bool>) {
            f_(this->Delivered());
        } else {
            static_assert(std::is_invocable_v<F&>, "a send handler takes nothing or bool");
            if (!this->Delivered()) throw std::logic_error("select sent on a closed channel");
            f_();
        }
    }

  private:
    F f_;
};

// A timer, ticker or reply case: Base is the operation, F the handler.
template <typename Base, typename F>
class EventCase final : public Base {
  public:
    template <typename Source>
    EventCase(Source& source, F f) : Base(source), f_(std::move(f)) {}
    void Run() override {
        if constexpr (std::is_invocable_v<F&>) {
            f_();
        } else {
            f_(std::move(*this->Value()));
        }
    }

  private:
    F f_;
};

}  // namespace detail

class Select {
  public:
    Select() = default;
    Select(const Select&) = delete;
    Select& operator=(const Select&) = delete;

    template <typename T, typename F>
    Select& Recv(Channel<T>& channel, F f) {
        return Add(std::make_unique<detail::RecvCase<T, F>>(channel, std::move(f)));
    }

    template <typename T, typename U, typename F>
    Select& Send(Channel<T>& channel, U&& value, F f) {
        return Add(std::make_unique<detail::SendCase<T, F>>(channel, T(std::forward<U>(value)),
                                                            std::move(f)));
    }

    template <typename F = detail::NoHandler>
    Select& On(Timer& timer, F f = {}) {
        return Add(std::make_unique<detail::EventCase<detail::TimerOp, F>>(timer, std::move(f)));
    }

    template <typename F = detail::NoHandler>
    Select& On(Ticker& ticker, F f = {}) {
        return Add(std::make_unique<detail::EventCase<detail::TickerOp, F>>(ticker, std::move(f)));
    }

    template <typename T, typename F>
    Select& On(const Reply<T>& reply, F f) {
        static_assert(std::is_invocable_v<F&, T>, "a reply handler takes T");
        return Add(std::make_unique<detail::EventCase<detail::ReplyOp<T>, F>>(reply, std::move(f)));
    }

    // Waits until a case is taken; returns its index.
    int Wait() { return Run(nullptr, true); }

    // Waits at most `timeout` on `clock`; the index of the case taken, or -1.
    int WaitFor(Clock::Duration timeout, Clock& clock = SteadyClock());

    // Takes a case only when one is ready now; its index, or -1.
    int Poll() { return Run(nullptr, false); }

  private:
    Select& Add(std::unique_ptr<detail::Op> op);
    int Run(const detail::Deadline* deadline, bool block);

    std::vector<std::unique_ptr<detail::Op>> cases_;
    bool used_ = false;
};

}  // namespace core::sync

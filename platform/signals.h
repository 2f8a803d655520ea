// Process-wide signal dispatch.
//
// The stop signals (interrupt, terminate, hang-up) are taken from the process by one dispatcher
// thread and handed to every subscriber of the signal, on that thread, the newest subscriber
// first. A handler therefore runs as ordinary code, not in signal context: it may lock,
// allocate, log, subscribe and unsubscribe. While it runs no other handler does, so it should
// hand longer work on to a thread of its own.
//
// How a signal reaches the dispatcher: BlockSignals(), called first thing in main, blocks
// SIGINT, SIGTERM and SIGHUP in the main thread, so every thread started later inherits the
// block and only the dispatcher, which unblocks a subscribed signal while it waits, takes it.
// Threads that already ran without the block are covered too: the dispatcher installs a signal
// handler for every subscribed signal that passes the signal on to it from whichever thread the
// kernel picked.
//
// A signal that arrives while nobody subscribes to it is dropped once it has ever been
// subscribed; before that it keeps its default action (or stays pending while blocked).
//
// Thread-safety: all functions may be called from any thread, also from a handler, except
// StopSignalDispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in the threads it starts later.
// Call it first thing in main, before any thread starts.
void BlockSignals();

// Ignores SIGPIPE in the whole process, as network servers do: a write to a closed pipe or
// socket then fails with EPIPE, which the writer handles like any other write error, instead
// of ending the process.
void IgnoreBrokenPipe();

// A subscription to one or more signals; ends (unsubscribes) when destroyed or reset.
class Subscription {
  public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }

    // Ends the subscription. When Reset returns, the handler is not running and will not run
    // again, except when Reset is called from within the handler itself: then that call of
    // the handler goes on, and there is no further call.
    void Reset();

  private:
    friend Subscription Subscribe(const std::vector<int>&, std::function<void(int)>);
    explicit Subscription(std::uint64_t id) : id_(id) {}

    std::uint64_t id_ = 0;  // 0: no subscription
};

// Calls `handler` with the signal's number on the dispatcher thread each time one of `signals`
// arrives, until the subscription ends. Starts the dispatcher thread when it is not running.
// A signal that cannot be caught (SIGKILL, SIGSTOP, an invalid number) is a programming fault
// and throws std::system_error; so does a dispatcher thread that cannot start (a thread limit),
// and there is then no subscription.
[[nodiscard]] Subscription Subscribe(const std::vector<int>& signals,
                                     std::function<void(int)> handler);

// Waits for the first of some signals. It subscribes when made, so a signal that arrives
// before the wait is not missed; the subscription ends with the object.
class SignalWaiter {
  public:
    explicit SignalWaiter(const std::vector<int>& signals);

    // Blocks until one of the signals has arrived; returns the first one's number.
    int Wait();

    // As Wait, but gives up after `timeout` and then returns 0.
    int WaitFor(std::chrono::milliseconds timeout);

  private:
    std::mutex mu_;
    std::condition_variable arrived_;
    int first_ = 0;     // guarded by mu_
    Subscription sub_;  // last, so it ends before the rest goes
};

// Runs the handlers for every signal that has reached the process up to now, and returns when
// they have run. Lets a thread that is about to end the process give a signal that arrived
// first its say. Never call it from a handler.
void DispatchPendingSignals();

// Ends the dispatcher thread and waits for it; the next Subscribe starts a new one. For tests
// that want no thread left running. Call it when no subscription is left, never from a handler.
void StopSignalDispatcher();

}  // namespace platform

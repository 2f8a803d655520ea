#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/sync/thread.h"
#include "platform/signals.h"

namespace platform {
namespace {

// The signal handler writes the signal's number as one byte into a pipe that the dispatcher
// thread reads; byte 0 only wakes the thread. Signal numbers on Linux stay below 65.
std::atomic<int> pipeWriteFd{-1};

extern "C" void OnSignal(int signo) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signo);
    // A full pipe drops the byte; the dispatcher is then far behind and standard signals
    // merge anyway.
    [[maybe_unused]] ssize_t n = write(pipeWriteFd.load(std::memory_order_relaxed), &byte, 1);
    errno = savedErrno;
}

thread_local bool onDispatcherThread = false;

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class Dispatcher {
  public:
    // Never destroyed: a handler may end the process with exit() on the dispatcher thread,
    // which must not wait for itself in a static destructor.
    static Dispatcher& Instance() {
        static Dispatcher* instance = new Dispatcher;
        return *instance;
    }

    std::uint64_t Add(const std::vector<int>& signals, std::function<void(int)> handler);
    void Remove(std::uint64_t id);
    void Stop();
    void DispatchPending();

  private:
    struct Subscriber {
        std::uint64_t id = 0;
        sigset_t signals{};
        std::function<void(int)> handler;
        bool removed = false;  // guarded by Dispatcher::mu_
    };

    Dispatcher();
    void Loop(const std::stop_token& stop);
    void Dispatch(int signo);
    void DispatchPipe();
    void Wake();

    int readFd_ = -1;  // fixed after construction; read only by the dispatcher thread
    int writeFd_ = -1;

    std::mutex lifecycleMu_;  // serialises starting and stopping the thread
    std::jthread thread_;     // guarded by lifecycleMu_

    std::mutex mu_;
    std::condition_variable handlerReturned_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;  // guarded by mu_
    sigset_t installed_{};                 // guarded by mu_: signals that have OnSignal as handler
    std::uint64_t nextId_ = 1;             // guarded by mu_
    const Subscriber* running_ = nullptr;  // guarded by mu_: whose handler runs now
    std::uint64_t drainsRequested_ = 0;    // guarded by mu_
    std::uint64_t drainsDone_ = 0;         // guarded by mu_
    std::condition_variable drained_;
};

Dispatcher::Dispatcher() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("signal dispatcher pipe");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    pipeWriteFd.store(writeFd_);
    sigemptyset(&installed_);
}

std::uint64_t Dispatcher::Add(const std::vector<int>& signals, std::function<void(int)> handler) {
    auto sub = std::make_shared<Subscriber>();
    sigemptyset(&sub->signals);
    for (int s : signals) {
        if (sigaddset(&sub->signals, s) != 0) ThrowErrno("subscribe to signal");
    }
    sub->handler = std::move(handler);
    {
        std::lock_guard lock(mu_);
        for (int s : signals) {
            if (sigismember(&installed_, s)) continue;
            struct sigaction action {};
            action.sa_handler = OnSignal;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            if (sigaction(s, &action, nullptr) != 0) ThrowErrno("subscribe to signal");
            sigaddset(&installed_, s);
        }
        sub->id = nextId_++;
        subscribers_.push_back(sub);
    }
    try {
        std::lock_guard lock(lifecycleMu_);
        if (!thread_.joinable()) {
            thread_ =
                ::core::sync::StartThread([this](const std::stop_token& stop) { Loop(stop); });
        }
    } catch (const std::system_error&) {
        Remove(sub->id);  // no thread would ever call it
        throw;
    }
    Wake();  // lets the thread take the new signals
    return sub->id;
}

void Dispatcher::Remove(std::uint64_t id) {
    std::shared_ptr<Subscriber> sub;  // the handler is destroyed outside the lock
    std::unique_lock lock(mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if ((*it)->id == id) {
            sub = *it;
            subscribers_.erase(it);
            break;
        }
    }
    if (!sub) return;
    sub->removed = true;
    // From within a handler the dispatcher thread would wait for itself.
    if (!onDispatcherThread) {
        handlerReturned_.wait(lock, [&] { return running_ != sub.get(); });
    }
}

void Dispatcher::Stop() {
    std::lock_guard lock(lifecycleMu_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    Wake();
    thread_.join();
    thread_ = std::jthread();
}

void Dispatcher::Wake() {
    const unsigned char byte = 0;
    [[maybe_unused]] ssize_t n = write(writeFd_, &byte, 1);
}

void Dispatcher::Loop(const std::stop_token& stop) {
    onDispatcherThread = true;
    sigset_t base;
    pthread_sigmask(SIG_SETMASK, nullptr, &base);
    while (!stop.stop_requested()) {
        // Outside the wait the subscribed signals stay blocked here; during the wait they are
        // open, so a signal that every other thread blocks is delivered to this thread and
        // interrupts the wait.
        sigset_t installed;
        {
            std::lock_guard lock(mu_);
            installed = installed_;
        }
        sigset_t blocked = base;
        sigset_t waiting = base;
        for (int s = 1; s < NSIG; ++s) {
            if (sigismember(&installed, s) == 1) {
                sigaddset(&blocked, s);
                sigdelset(&waiting, s);
            }
        }
        pthread_sigmask(SIG_SETMASK, &blocked, nullptr);

        pollfd fd{readFd_, POLLIN, 0};
        ppoll(&fd, 1, nullptr, &waiting);  // EINTR: the handler ran on this thread
        DispatchPipe();

        std::uint64_t drains;
        bool drainWanted;
        {
            std::lock_guard lock(mu_);
            drains = drainsRequested_;
            drainWanted = drains != drainsDone_;
        }
        if (drainWanted) {
            // Open the signals once more without waiting, so that every signal still pending
            // for the process is taken, then dispatch what that brought.
            const timespec now{0, 0};
            ppoll(&fd, 1, &now, &waiting);
            DispatchPipe();
            {
                std::lock_guard lock(mu_);
                drainsDone_ = drains;
            }
            drained_.notify_all();
        }
    }
}

void Dispatcher::DispatchPipe() {
    unsigned char bytes[64];
    ssize_t n;
    while ((n = read(readFd_, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] != 0) Dispatch(bytes[i]);
        }
    }
}

void Dispatcher::DispatchPending() {
    {
        std::lock_guard lock(lifecycleMu_);
        if (!thread_.joinable()) return;  // nobody subscribes: nothing to dispatch
    }
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = ++drainsRequested_;
    lock.unlock();
    Wake();
    lock.lock();
    drained_.wait(lock, [&] { return drainsDone_ >= ticket; });
}

void Dispatcher::Dispatch(int signo) {
    std::vector<std::shared_ptr<Subscriber>> targets;
    {
        std::lock_guard lock(mu_);
        // Newest first: an inner component (the crash-restart wrapper passing a signal on to
        // its child) acts before an outer one that may end the process on the same signal.
        for (auto it = subscribers_.rbegin(); it != subscribers_.rend(); ++it) {
            if (sigismember(&(*it)->signals, signo) == 1) targets.push_back(*it);
        }
    }
    for (const auto& sub : targets) {
        {
            std::lock_guard lock(mu_);
            if (sub->removed) continue;
            running_ = sub.get();
        }
        sub->handler(signo);
        {
            std::lock_guard lock(mu_);
            running_ = nullptr;
        }
        handlerReturned_.notify_all();
    }
}

}  // namespace

void BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

Subscription::Subscription(Subscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        Reset();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Subscription::Reset() {
    if (id_ != 0) Dispatcher::Instance().Remove(std::exchange(id_, 0));
}

Subscription Subscribe(const std::vector<int>& signals, std::function<void(int)> handler) {
    return Subscription(Dispatcher::Instance().Add(signals, std::move(handler)));
}

SignalWaiter::SignalWaiter(const std::vector<int>& signals)
    : sub_(Subscribe(signals, [this](int signo) {
          {
              std::lock_guard lock(mu_);
              if (first_ == 0) first_ = signo;
          }
          arrived_.notify_all();
      })) {}

int SignalWaiter::Wait() {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return first_ != 0; });
    return first_;
}

int SignalWaiter::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, timeout, [&] { return first_ != 0; });
    return first_;
}

void DispatchPendingSignals() {
    Dispatcher::Instance().DispatchPending();
}

void StopSignalDispatcher() {
    Dispatcher::Instance().Stop();
}

}  // namespace platform

// StartThread: starts a thread as std::jthread's constructor does, through one place that a
// test can make fail.
//
// A thread cannot start when the process has reached a limit (of threads, processes or
// memory): std::jthread's constructor then throws std::system_error. Every thread of the
// program starts here and every caller handles that failure; FailThreadStart lets a test make
// it happen without exhausting the machine.
//
// Thread-safe.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace core::sync {

namespace detail {
// Whether a test has this start fail.
bool ThreadStartFails();
}  // namespace detail

// A new thread running `run`; throws std::system_error (resource_unavailable_try_again, as a
// start under a thread limit does) when it cannot start.
template <typename Run>
std::jthread StartThread(Run&& run) {
    if (detail::ThreadStartFails()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start");
    }
    return std::jthread(std::forward<Run>(run));
}

// For tests: while it lives, the `nth` call of StartThread from its construction on (1 for the
// first) fails. One at a time.
class FailThreadStart {
  public:
    explicit FailThreadStart(int nth);
    ~FailThreadStart();
    FailThreadStart(const FailThreadStart&) = delete;
    FailThreadStart& operator=(const FailThreadStart&) = delete;
};

}  // namespace core::sync

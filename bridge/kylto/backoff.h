// Backoff: the growing delays between attempts, and the duration notation of log lines.
//
// The k-th delay since the last reset (k from 0) is min x factor^k in double precision,
// truncated toward zero to whole nanoseconds, then kept within [min, max]. Taking a delay
// raises the attempt count; Reset sets it to 0. No jitter.
//
// Thread-safety: a Backoff belongs to one thread (the connection thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace bridge::kylto {

class Backoff {
  public:
    using Duration = std::chrono::nanoseconds;

    Backoff(Duration min, Duration max, double factor) : min_(min), max_(max), factor_(factor) {}

    // The delay for the current attempt count; raises the count.
    Duration Next();
    void Reset() { attempt_ = 0; }
    std::uint64_t Attempt() const { return attempt_; }

  private:
    const Duration min_;
    const Duration max_;
    const double factor_;
    std::uint64_t attempt_ = 0;
};

// `d` in the notation "1h25m25.78125s": hours only when there are any, then minutes, then
// seconds with their fraction, trailing zeros dropped ("5m0s", "30s", "2.4s"). Under a second:
// "0s", or the value in ms, µs or ns ("500ms").
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace bridge::kylto

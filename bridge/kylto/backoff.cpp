/*
 * Computes reconnect delays and formats durations. Backoff::Next grows the delay geometrically
 * from min_ by factor_ per attempt and clamps it to [min_, max_]. formatDuration renders a
 * duration as text, using decimal to print fixed-point values without trailing zeros.
 */
#include "bridge/kylto/backoff.h"

#include <cmath>
#include <limits>

namespace bridge::kylto {
namespace {

// `v` with `precision` decimals of which the trailing zeros are dropped, e.g. 25.78125.
std::string decimal(std::uint64_t v, int precision) {
    std::uint64_t unit = 1;
    // unit is 10^precision.
    for (int i = 0; i < precision; ++i) unit *= 10;
    std::string out = std::to_string(v / unit);
    std::string fraction = std::to_string(v % unit);
    // Left-pads the fraction: 1005 at precision 3 gives "1" and "5", which is padded to "005", so
    // the result is "1.005".
    fraction.insert(0, static_cast<std::size_t>(precision) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return out;
}

}  // namespace

Backoff::Duration Backoff::Next() {
    double d = static_cast<double>(min_.count()) * std::pow(factor_, static_cast<double>(attempt_));
    ++attempt_;
    // The negated test also catches NaN and infinity, and both of them yield max_.
    if (!(d < static_cast<double>(std::numeric_limits<Duration::rep>::max()))) return max_;
    Duration delay(static_cast<Duration::rep>(d));  // truncates toward zero
    // Truncation or a factor below 1 can fall under min_.
    if (delay < min_) return min_;
    if (delay > max_) return max_;
    return delay;
}

std::string formatDuration(std::chrono::nanoseconds d) {
    std::string sign = d.count() < 0 ? "-" : "";
    // The magnitude, also of the most negative value.
    std::uint64_t ns = d.count() < 0 ? 0 - static_cast<std::uint64_t>(d.count())
                                     : static_cast<std::uint64_t>(d.count());
    if (ns == 0) return "0s";
    if (ns < 1000) return sign + std::to_string(ns) + "ns";
    if (ns < 1000000) return sign + decimal(ns, 3) + "µs";
    if (ns < 1000000000) return sign + decimal(ns, 6) + "ms";
    constexpr std::uint64_t Second = 1000000000;
    std::uint64_t totalSeconds = ns / Second;
    std::uint64_t hours = totalSeconds / 3600;
    std::uint64_t minutes = totalSeconds / 60 % 60;
    std::string out = sign;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes are shown once hours are: 3600 s gives "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // The seconds within the minute keep 9 decimals: 3723.5 s gives "1h2m3.5s".
    out += decimal(ns % (60 * Second), 9) + "s";
    return out;
}

}  // namespace bridge::kylto

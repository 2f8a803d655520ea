#include "platform/process_wrap_tracker.h"

#include <array>
#include <utility>

namespace platform {
namespace {

// In the order they are looked for: the first that occurs anywhere in a piece wins, even when
// a later one occurs earlier in it.
constexpr std::array<std::string_view, 2> kCrashHeaders{"panic:", "fatal error: fault"};

}  // namespace

CrashTracker::CrashTracker(Writer writer, std::chrono::milliseconds window)
    : writer_(std::move(writer)), window_(window) {}

void CrashTracker::Feed(std::string_view piece, Clock::time_point now) {
    if (crash_.empty()) {
        Examine(piece, now);
        return;
    }
    crash_.append(piece);
    if (now < deadline_) return;
    // Output went on after the window: it was no crash.
    std::string held = std::exchange(crash_, std::string());
    writer_(std::string_view(held).substr(0, headerLength_));
    Examine(std::string_view(held).substr(headerLength_), now);
}

void CrashTracker::Examine(std::string_view piece, Clock::time_point now) {
    for (std::string_view header : kCrashHeaders) {
        const std::size_t at = piece.find(header);
        if (at == std::string_view::npos) continue;
        if (at > 0) writer_(piece.substr(0, at));
        crash_.assign(piece.substr(at));
        headerLength_ = header.size();
        deadline_ = now + window_;
        return;
    }
    if (!piece.empty()) writer_(piece);
}

std::string CrashTracker::Finish() {
    return std::exchange(crash_, std::string());
}

}  // namespace platform

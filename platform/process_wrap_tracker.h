// CrashTracker: finds a crash report in a watched child's error output.
//
// The output arrives in pieces (one read each). Outside a crash, a piece is looked through for
// the first crash header: "panic:" anywhere in the piece, else "fatal error: fault". Text
// without a header, and the text before a header, goes to the writer at once. From the header
// on, the output is held back as crash text, and the detection window starts. Every further
// piece joins the crash text; a piece that comes once the window has run out ends the crash
// instead: the header goes to the writer and the rest of the held text is looked through again
// as if it were a fresh piece. At the end of the output, the held text is the crash text.
//
// Headers are looked for within one piece; a header split across two reads goes unnoticed.
//
// The tracker does no reading and keeps no clock: its owner passes each piece with the time it
// was read, so tests drive it directly. Not thread-safe: one thread feeds it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

class CrashTracker {
  public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(std::string_view)>;

    // `writer` receives the output that is not crash text.
    CrashTracker(Writer writer, std::chrono::milliseconds window);

    // Takes one piece of output, read at `now`.
    void Feed(std::string_view piece, Clock::time_point now);

    // Ends the output: returns the crash text, empty when there is none.
    std::string Finish();

  private:
    void Examine(std::string_view piece, Clock::time_point now);

    Writer writer_;
    std::chrono::milliseconds window_;
    std::string crash_;             // held crash text, from its header on; empty: not tracking
    std::size_t headerLength_ = 0;  // length of the header at the start of crash_
    Clock::time_point deadline_;    // when the detection window runs out
};

}  // namespace platform

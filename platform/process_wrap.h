// The crash-restart wrapper: lets a console run survive its own crashes.
//
// Watch(), called early, either finds that this process is already a watched child and
// returns at once, or turns the process into the watching process: it starts the running
// executable again as a child, with the same arguments (read from /proc/self/cmdline, so main
// records nothing) and the same environment plus the marker variable. The child shares our
// standard input, writes its standard output where the settings say, and its error output
// into a pipe that a tracker thread reads (see CrashTracker). While the child runs, the
// ignored signals are swallowed and the forwarded ones are sent on to the child, through the
// signal dispatcher. When the child has ended with a non-zero status after a crash report,
// the handler gets the report, on the caller's thread; a handler may call Watch again.
//
// The child never outlives the watching process: the kernel kills it (SIGKILL) when the
// thread that called Watch ends, also when this process is killed. A forwarded signal is a
// stop: the child is sent it (or, when it comes before the child has started, the child is
// sent it at its start), and the subscription's handler then waits until the child has ended,
// killing it after 5 seconds, so that a subscriber from before the Watch that ends this
// process on the same signal finds the child gone.
//
// A child ended by a signal that is neither one of the settings' signals nor sent by us (an
// abort, the kernel's out-of-memory killer) has crashed: without a report of its own, its
// crash text is "fatal error: ended by signal SIGKILL (Killed)" (with its signal's name).
//
// Exit status of the child: its exit code, or 128 + the signal's number when a signal ended
// it, as a shell reports it.
//
// Thread-safety: Watch may be called from any thread, also from within its own handler; each
// call has its own child and tracker. In a watched child it removes the marker variable from
// the environment, which must not race with other uses of the environment. IsWatchedChild may
// be asked from any thread.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace platform {

// The marker variable's fixed name and value.
inline constexpr std::string_view kWatchMarkerName = "998012f1884fb4ff7a92e93c4e03e4d9e4dac3d8";
inline constexpr std::string_view kWatchMarkerValue = "171d17c36af0f8de7d9325da156c442bf1232c35";

struct WatchSettings {
    // Called with the crash text once a crashed child has ended. Required.
    std::function<void(const std::string& crashText)> handler;
    // When set, the crash text is not copied to the writer for non-crash text.
    bool hideCrashText = false;
    // How long after a crash header further output still counts as crash text.
    std::chrono::milliseconds detectionWindow{300};
    // Receives the child's error output that is not crash text; empty: our standard error.
    // Called on the tracker's thread, and for the crash text on the caller's thread.
    std::function<void(std::string_view)> nonCrashWriter;
    // The descriptor that becomes the child's standard output.
    int childStdout = 1;
    // Swallowed while the child runs.
    std::vector<int> ignoredSignals{SIGINT};
    // Sent on to the child as a stop (see above); one that cannot be delivered is dropped.
    std::vector<int> forwardedSignals;
    // The variable that marks the watched child; empty: the fixed name and value above.
    std::string markerName;
    std::string markerValue;
};

struct WatchResult {
    // -1: this is the watched child (or, with an error, the settings or the executable's path
    // were at fault); 0 or more: the child's exit status; 1 with an error: the child could not
    // be started or waited for.
    std::int32_t status = 0;
    core::util::Error error;
};

// Runs this process's executable as a watched child and waits for it, or returns -1 at once
// in a watched child (see above).
WatchResult Watch(WatchSettings settings);

// Whether the last Watch found this process to be a watched child. Before any Watch: whether
// this process was started with the default marker, so a watched child knows it is one from
// its first instant.
bool IsWatchedChild();

}  // namespace platform

#include "platform/process_wrap_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 300ms;

struct Piece {
    std::string text;
    std::chrono::milliseconds at;  // read time, from the first piece
    std::string writtenSoFar;      // everything the writer has received after this piece
};

struct TrackerCase {
    std::string name;
    std::vector<Piece> pieces;
    std::string crashText;
};

void PrintTo(const TrackerCase& c, std::ostream* os) {
    *os << c.name;
}

class CrashTrackerTest : public testing::TestWithParam<TrackerCase> {};

TEST_P(CrashTrackerTest, SeparatesCrashTextFromOtherOutput) {
    std::string written;
    CrashTracker tracker([&](std::string_view text) { written.append(text); }, kWindow);
    const auto start = CrashTracker::Clock::time_point() + 1h;
    for (const Piece& piece : GetParam().pieces) {
        tracker.Feed(piece.text, start + piece.at);
        EXPECT_EQ(written, piece.writtenSoFar) << "after \"" << piece.text << "\"";
    }
    EXPECT_EQ(tracker.Finish(), GetParam().crashText);
    EXPECT_EQ(written, GetParam().pieces.back().writtenSoFar) << "Finish writes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashTrackerTest,
    testing::Values(
        TrackerCase{
            "NoHeader",
            {{"starting\n", 0ms, "starting\n"}, {"listening\n", 10ms, "starting\nlistening\n"}},
            ""},
        // Text before the header goes out at once; the report is held to the end of the output,
        // all of it within the window.
        TrackerCase{
            "Panic",
            {{"starting\npanic: boom\n", 0ms, "starting\n"},
             {"\nbridge(main+0x12) [0x4011d6]\n", 100ms, "starting\n"},
             {"bridge(_start+0x2a) [0x4010aa]\n", 299ms, "starting\n"}},
            "panic: boom\n\nbridge(main+0x12) [0x4011d6]\nbridge(_start+0x2a) [0x4010aa]\n"},
        TrackerCase{"MemoryFault",
                    {{"x fatal error: fault\n[signal SIGSEGV]\n", 0ms, "x "}},
                    "fatal error: fault\n[signal SIGSEGV]\n"},
        TrackerCase{"OtherFatalErrorIsNoHeader",
                    {{"fatal error: out of memory\n", 0ms, "fatal error: out of memory\n"}},
                    ""},
        // "panic:" is looked for first, anywhere in the piece.
        TrackerCase{"PanicWinsOverEarlierFault",
                    {{"fatal error: fault\npanic: x\n", 0ms, "fatal error: fault\n"}},
                    "panic: x\n"},
        // Output once the window has run out: no crash after all, and everything is copied.
        TrackerCase{"OutputAfterWindow",
                    {{"panic: a\n", 0ms, ""}, {"later\n", 300ms, "panic: a\nlater\n"}},
                    ""},
        // The held text is looked through again: a second header starts a new crash with a
        // window of its own.
        TrackerCase{"NewHeaderAfterWindow",
                    {{"panic: a\n", 0ms, ""},
                     {"panic: b\n", 400ms, "panic: a\n"},
                     {"trace b\n", 650ms, "panic: a\n"}},
                    "panic: b\ntrace b\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace platform

#include "platform/crash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using testing::AllOf;
using testing::ContainsRegex;
using testing::StartsWith;

// The report ends with a stack trace: after the first blank line, one or more frames as
// backtrace_symbols_fd writes them ("binary(symbol+0x12)[0x...]"), and nothing after them.
const auto kEndsInStackTrace = ContainsRegex("\n\n([^\n]*\\[0x[0-9a-f]+\\]\n)+$");

// An unmapped address near null. Not null itself, so the undefined-behaviour sanitizer lets the
// write through to the hardware; volatile, so the compiler cannot turn it into a trap.
volatile std::uintptr_t unmappedAddress = 16;
// Never equal to a depth, so the recursion below has no end the compiler could see.
volatile int recursionLimit = -1;

int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == recursionLimit) return 0;
    return Recurse(depth + 1) + frame[0];
}

// An exception that leaves a noexcept function ends in std::terminate; the death test
// statement would otherwise catch it.
void Uncaught(void (*thrower)()) noexcept {
    thrower();
}

struct CrashCase {
    std::string name;
    void (*crash)();
    std::string reportStart;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

class CrashTest : public testing::TestWithParam<CrashCase> {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(CrashTest, WritesReportAndExitsWithStatus2) {
    const CrashCase& c = GetParam();
    EXPECT_EXIT(
        {
            InstallCrashHandlers();
            InstallCrashHandlers();  // a second call changes nothing
            c.crash();
        },
        testing::ExitedWithCode(2), AllOf(StartsWith(c.reportStart), kEndsInStackTrace));
}

INSTANTIATE_TEST_SUITE_P(
    Panic, CrashTest,
    testing::Values(CrashCase{"Text", [] { panic("Failed to close connection: bad file. Panic!"); },
                              "panic: Failed to close connection: bad file. Panic!\n\n"},
                    CrashCase{"TextOfSeveralLines", [] { panic("first\nsecond"); },
                              "panic: first\nsecond\n\n"},
                    // Buffered output written before the crash is flushed before the report.
                    CrashCase{"AfterBufferedOutput",
                              [] {
                                  static char buffer[256];
                                  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
                                  std::fputs("still buffered\n", stderr);
                                  panic("now");
                              },
                              "still buffered\npanic: now\n\n"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    UncaughtException, CrashTest,
    testing::Values(
        CrashCase{"StandardException",
                  [] { Uncaught([] { throw std::runtime_error("no route to unit"); }); },
                  "panic: uncaught std::runtime_error: no route to unit\n\n"},
        CrashCase{"OtherType", [] { Uncaught([] { throw 42; }); }, "panic: uncaught int\n\n"},
        CrashCase{"InAnotherThread",
                  [] { std::thread([] { throw std::logic_error("bad state"); }).join(); },
                  "panic: uncaught std::logic_error: bad state\n\n"},
        CrashCase{"TerminateWithoutException", [] { std::terminate(); },
                  "panic: terminate called without an active exception\n\n"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    FaultSignal, CrashTest,
    testing::Values(
        CrashCase{
            "UnmappedWrite", [] { *reinterpret_cast<int*>(unmappedAddress) = 1; },
            "fatal error: fault\n[signal SIGSEGV: segmentation violation code=1 addr=0x10]\n\n"},
        // Runs on the alternate stack, as the thread's own stack is used up.
        CrashCase{"StackOverflow", [] { Recurse(0); },
                  "fatal error: fault\n[signal SIGSEGV: segmentation violation code="},
        // Signals raised by hand carry si_code SI_TKILL.
        CrashCase{"SIGBUS", [] { raise(SIGBUS); },
                  "fatal error: fault\n[signal SIGBUS: bus error code=-6 addr=0x"},
        CrashCase{"SIGFPE", [] { raise(SIGFPE); },
                  "fatal error: fault\n[signal SIGFPE: floating-point exception code=-6 addr=0x"},
        CrashCase{"SIGILL", [] { raise(SIGILL); },
                  "fatal error: fault\n[signal SIGILL: illegal instruction code=-6 addr=0x"},
        CrashCase{"Abort", [] { std::abort(); },
                  "fatal error: fault\n[signal SIGABRT: abort code=-6 addr=0x"}),
    [](const auto& info) { return info.param.name; });

// Threads that crash together leave one report, not an interleaving of several.
TEST(CrashReportTest, SimultaneousPanicsWriteOneReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto countReports = [](const std::string& err) {
        int count = 0;
        for (auto at = err.find("panic:"); at != std::string::npos;
             at = err.find("panic:", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EXIT(
        {
            constexpr int kThreads = 4;
            std::latch start(kThreads);
            std::vector<std::jthread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&start] {
                    start.arrive_and_wait();
                    panic("together");
                });
            }
        },
        testing::ExitedWithCode(2),
        AllOf(StartsWith("panic: together\n\n"), kEndsInStackTrace,
              testing::ResultOf(countReports, 1)));
}

}  // namespace
}  // namespace platform

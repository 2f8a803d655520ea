// Test support: the child modes of the test program (see process_wrap_testing.cpp).
#pragma once

#include <string>
#include <string_view>

namespace platform::test_child {

// Names the child mode; set in the watching test before Watch.
inline constexpr const char* kChildModeVariable = "PLATFORM_PROCESS_WRAP_TEST_CHILD";

// "starting" on the error output, then a crash report; exit status 2.
inline constexpr std::string_view kChildCrash = "crash";
// A crash report, then exit status 0.
inline constexpr std::string_view kChildCrashThenSucceed = "crash-then-succeed";
// "plain error" on the error output; exit status 3.
inline constexpr std::string_view kChildFail = "fail";
// On standard output: "watched " when IsWatchedChild holds before any Watch, the marker
// variable's value, a line break, and the arguments after the program name, each ending in a
// NUL; exit status 0.
inline constexpr std::string_view kChildReport = "report";
// "ready" on standard output, then waits for a signal to end it.
inline constexpr std::string_view kChildWaitForSignal = "wait-for-signal";
// Its process id and a line break on standard output; then, on SIGTERM, it takes 300 ms to end.
inline constexpr std::string_view kChildSlowToStop = "slow-to-stop";
// Killed by SIGKILL, sent by itself.
inline constexpr std::string_view kChildKilled = "killed";

// This process's arguments after the program name, each ending in a NUL.
std::string ArgumentsAfterProgramName();

}  // namespace platform::test_child

// Crash reports.
//
// A crash writes a report to standard error and ends the process, so that a watching process
// (the crash-restart wrapper) can find the report by its first line and start the program again:
//
//   panic(text)          "panic: <text>", a blank line, a stack trace; exit status 2.
//   uncaught exception   "panic: uncaught <type>: <what()>", a blank line, a stack trace;
//                        exit status 2. std::terminate without an exception reads
//                        "panic: terminate called without an active exception".
//   fault signal         "fatal error: fault", then "[signal SIGSEGV: segmentation violation
//                        code=<si_code> addr=0x<address>]", a blank line, a stack trace; exit
//                        status 2. Covers SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT ("[signal
//                        SIGABRT: abort ...]").
//
// Nothing is written after the stack trace. Static destructors and atexit handlers do not run:
// the process may be half broken. Only one report is written: a thread that crashes while
// another is already reporting waits for the process to end.
//
// Thread-safety: panic may be called from any thread. InstallCrashHandlers is meant to be called
// once, early in main, before other threads start; further calls do nothing.
#pragma once

#include <string_view>

namespace platform {

// Flushes the C and C++ standard streams, writes the report "panic: <text>" with a stack trace
// to standard error and ends the process with status 2.
[[noreturn]] void panic(std::string_view text);

// Makes uncaught exceptions and fault signals end in a crash report (see above). The fault
// handlers run on an alternate signal stack of the calling thread, so that a stack overflow in
// that thread is reported too; a stack overflow in another thread ends the process without a
// report.
void InstallCrashHandlers();

}  // namespace platform

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "platform/crash.h"

namespace platform {
namespace {

constexpr int kCrashStatus = 2;
constexpr int kMaxFrames = 64;

// Everything from here to OnFaultSignal also runs inside a signal handler, so it uses only
// async-signal-safe calls: no allocation, no stdio, no locks.

// The report is put together here and written in as few writes as it takes to empty this
// buffer: a watching process counts output that comes long after the report's first line as
// no part of it, and a loaded machine can hold a process back between two small writes.
constexpr std::size_t kReportBufferSize = 16 * 1024;
char reportBuffer[kReportBufferSize];
std::size_t reportUsed = 0;

void Flush() {
    const char* data = reportBuffer;
    std::size_t size = reportUsed;
    reportUsed = 0;
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void Write(const char* data, std::size_t size) {
    while (size > 0) {
        if (reportUsed == kReportBufferSize) Flush();
        const std::size_t n = std::min(size, kReportBufferSize - reportUsed);
        std::memcpy(reportBuffer + reportUsed, data, n);
        reportUsed += n;
        data += n;
        size -= n;
    }
}

void Write(std::string_view text) {
    Write(text.data(), text.size());
}

void WriteDecimal(long value) {
    char buf[24];
    char* const end = buf + sizeof buf;
    char* p = end;
    unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : value;
    do {
        *--p = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) *--p = '-';
    Write(p, static_cast<std::size_t>(end - p));
}

void WriteHex(std::uintptr_t value) {
    char buf[2 + 2 * sizeof value];
    char* const end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    Write(p, static_cast<std::size_t>(end - p));
}

// One line per frame, as backtrace_symbols_fd writes them: "binary(symbol+0x12)[0x...]".
// backtrace() loads the unwinder on first use, which allocates; InstallCrashHandlers calls it
// once beforehand so that the call in a signal handler does not.
void WriteStackTrace() {
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < n; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        Dl_info info{};
        if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
            Write(info.dli_fname);
            Write("(");
            std::uintptr_t base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            if (info.dli_sname != nullptr) {
                Write(info.dli_sname);
                base = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            }
            Write("+");
            WriteHex(address - base);
            Write(")");
        }
        Write("[");
        WriteHex(address);
        Write("]\n");
    }
}

// The thread writing the one crash report, 0 while there is none.
std::atomic<pid_t> reportingThread{0};

// Claims the report for the calling thread. Another thread that crashes meanwhile waits here
// until the report is written and the process ends, so reports never interleave. The reporting
// thread crashing again inside its own report ends the process at once.
void ClaimReport() {
    const pid_t self = ::gettid();
    pid_t none = 0;
    if (reportingThread.compare_exchange_strong(none, self)) return;
    if (none == self) {
        Write("\n[crashed again while writing the crash report]\n");
        Flush();
        ::_exit(kCrashStatus);
    }
    for (;;) ::pause();
}

struct FaultSignal {
    int number;
    const char* name;
    const char* description;
};

constexpr FaultSignal kFaultSignals[] = {
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
    // abort(): a failed assertion, or heap corruption found by the C library.
    {SIGABRT, "SIGABRT", "abort"},
};

void OnFaultSignal(int number, siginfo_t* info, void* /*context*/) {
    ClaimReport();
    const FaultSignal* signal =
        std::find_if(std::begin(kFaultSignals), std::end(kFaultSignals),
                     [&](const FaultSignal& s) { return s.number == number; });
    Write("fatal error: fault\n[signal ");
    if (signal != std::end(kFaultSignals)) {
        Write(signal->name);
        Write(": ");
        Write(signal->description);
    } else {
        WriteDecimal(number);
    }
    Write(" code=");
    WriteDecimal(info->si_code);
    Write(" addr=");
    WriteHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    Write("]\n\n");
    WriteStackTrace();
    Flush();
    ::_exit(kCrashStatus);
}

// The alternate signal stack; it lives as long as the process.
char* alternateStack = nullptr;

std::string Demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

[[noreturn]] void OnTerminate() {
    std::string text = "terminate called without an active exception";
    if (const std::exception_ptr current = std::current_exception()) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        text = "uncaught " + (type ? Demangle(type->name()) : std::string("exception"));
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text += ": ";
            text += e.what();
        } catch (...) {
        }
    }
    panic(text);
}

}  // namespace

void panic(std::string_view text) {
    ClaimReport();
    // Output written before the crash comes before the report.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    Write("panic: ");
    Write(text);
    Write("\n\n");
    WriteStackTrace();
    Flush();
    // No static destructors or atexit handlers: the process may be half broken.
    ::_exit(kCrashStatus);
}

void InstallCrashHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* frame[1];
        ::backtrace(frame, 1);

        std::set_terminate(OnTerminate);

        // Large enough for the unwinder; _SC_SIGSTKSZ can exceed the old constant on CPUs with
        // large register files.
        const long wanted = ::sysconf(_SC_SIGSTKSZ);
        const std::size_t size = std::max<std::size_t>(64 * 1024, wanted > 0 ? wanted : 0);
        alternateStack = new char[size];
        stack_t stack{};
        stack.ss_sp = alternateStack;
        stack.ss_size = size;
        if (::sigaltstack(&stack, nullptr) != 0) {
            panic(std::string("sigaltstack: ") + std::strerror(errno));
        }

        struct sigaction action {};
        action.sa_sigaction = OnFaultSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const FaultSignal& s : kFaultSignals) {
            if (::sigaction(s.number, &action, nullptr) != 0) {
                panic(std::string("sigaction: ") + std::strerror(errno));
            }
        }
    });
}

}  // namespace platform

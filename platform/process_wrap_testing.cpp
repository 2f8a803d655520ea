// Test support for process_wrap_test.cpp: the test program started again by Watch plays a
// watched child. The variable named by kChildModeVariable chooses what the child does; it
// acts before the tests' main runs and ends the process there.
#include "platform/process_wrap_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/process_wrap.h"

namespace platform::test_child {
namespace {

// Makes one write call and ignores its result, so a short or failed write is not retried.
void Write(int fd, std::string_view text) {
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
}

// Each mode ends the process with _exit, so neither static destructors nor the tests' main run in
// the child.
[[noreturn]] void RunChild(std::string_view mode) {
    if (mode == kChildCrash) {
        Write(2, "starting\n");
        Write(2, "panic: boom\n\nbridge(main+0x12) [0x4011d6]\n");
        _exit(2);
    }
    if (mode == kChildCrashThenSucceed) {
        Write(2, "panic: boom\n");
        _exit(0);
    }
    if (mode == kChildFail) {
        Write(2, "plain error\n");
        _exit(3);
    }
    if (mode == kChildReport) {
        const char* marker = std::getenv(std::string(kWatchMarkerName).c_str());
        if (IsWatchedChild()) Write(1, "watched ");
        Write(1, marker != nullptr ? marker : "(no marker)");
        Write(1, "\n");
        Write(1, ArgumentsAfterProgramName());
        _exit(0);
    }
    if (mode == kChildWaitForSignal) {
        Write(1, "ready\n");
        // Loops because pause returns after any handled signal; only a signal that ends the
        // process leaves this loop.
        for (;;) pause();
    }
    if (mode == kChildSlowToStop) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // SIGTERM is blocked before the pid is written, so a SIGTERM sent once the pid is read
        // stays pending for sigwait instead of ending the process at once.
        sigprocmask(SIG_BLOCK, &term, nullptr);
        Write(1, std::to_string(getpid()) + "\n");
        int signo = 0;
        sigwait(&term, &signo);
        usleep(300 * 1000);
        _exit(0);
    }
    if (mode == kChildKilled) {
        raise(SIGKILL);
    }
    Write(2, "unknown child mode\n");
    _exit(99);
}

// Runs during static initialization, before main; when the mode variable is set, RunChild does not
// return.
const bool childRan = [] {
    const char* mode = std::getenv(kChildModeVariable);
    if (mode != nullptr) RunChild(mode);
    return false;
}();

}  // namespace

std::string ArgumentsAfterProgramName() {
    std::string all;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    close(fd);
    // Skips past the first NUL, which ends the program name: "prog\0-v\0" gives "-v\0".
    return all.substr(all.find('\0') + 1);
}

}  // namespace platform::test_child

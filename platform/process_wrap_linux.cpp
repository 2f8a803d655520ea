#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process_wrap.h"
#include "platform/process_wrap_tracker.h"
#include "platform/signals.h"

extern char** environ;

namespace platform {
namespace {

using core::util::Error;

// Whether this process was started with the default marker, from the environment as it was
// at the start: the first call is made before main (below), so that the answer holds from the
// first instant; the program's signal thread may ask before the watch operation has run.
bool StartedAsWatchedChild() {
    static const bool started = [] {
        const char* marker = std::getenv(std::string(kWatchMarkerName).c_str());
        return marker != nullptr && kWatchMarkerValue == marker;
    }();
    return started;
}
[[maybe_unused]] const bool decidedBeforeMain = StartedAsWatchedChild();

// The remembered answer of the last Watch: -1 before any, else 0 or 1.
std::atomic<int> watchedChild{-1};

// How long a child that was sent a stop may take to end before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);

// The tracker reads the child's error output in pieces of at most this size.
constexpr std::size_t kPieceSize = 2048;

Error SystemError(std::string what, int err) {
    return Error::Wrap(std::move(what),
                       Error::FromCode(std::error_code(err, std::generic_category())));
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() { Close(); }

    int get() const { return fd_; }
    void Reset(int fd) {
        Close();
        fd_ = fd;
    }
    void Close() {
        if (fd_ >= 0) close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

// The program name and arguments this process was started with.
Error ReadCommandLine(std::vector<std::string>& args) {
    UniqueFd fd(open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return SystemError("read the command line", errno);
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemError("read the command line", errno);
        if (n == 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    // Each argument ends in a NUL.
    args.clear();
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = std::min(all.find('\0', start), all.size());
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (args.empty()) return Error("read the command line: it is empty");
    return {};
}

Error FindExecutable(std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return SystemError("find the executable", errno);
    path.assign(buf, static_cast<std::size_t>(n));
    return {};
}

// Our environment with `name` set to `value`.
std::vector<std::string> ChildEnvironment(const std::string& name, const std::string& value) {
    std::vector<std::string> env;
    const std::string prefix = name + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix)) env.emplace_back(*entry);
    }
    env.push_back(prefix + value);
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct SpawnRequest {
    std::string executable;
    std::vector<std::string> args;  // with the program name first
    std::vector<std::string> env;
    int stdoutFd;
    int stderrFd;
    std::vector<int> openSignals;  // given their default action and unblocked in the child
};

// The forked child's failure before exec: its errno value goes to the watcher.
[[noreturn]] void FailChild(int reportFd, int err) {
    [[maybe_unused]] ssize_t n = write(reportFd, &err, sizeof err);
    _exit(127);
}

// The forked child until exec: only async-signal-safe calls from here on. A failure is
// written to `reportFd` as an errno value; a successful exec closes it instead.
[[noreturn]] void ExecChild(const SpawnRequest& request, char* const argv[], char* const envp[],
                            const sigset_t& mask, pid_t watcher, int reportFd) {
    auto fail = [reportFd](int err) { FailChild(reportFd, err); };
    // The kernel kills the child when the thread that started it ends, also when this process
    // is killed: a child never outlives its watcher. The setting survives exec. A watcher that
    // died before the setting took effect left us to another parent already.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (getppid() != watcher) _exit(127);

    // Our handlers would write into our signal dispatcher's pipe until exec: the signals
    // taken by the child get their default action before they are opened.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int s : request.openSignals) sigaction(s, &byDefault, nullptr);
    if (request.stdoutFd != STDOUT_FILENO && dup2(request.stdoutFd, STDOUT_FILENO) < 0) {
        fail(errno);
    }
    if (dup2(request.stderrFd, STDERR_FILENO) < 0) fail(errno);
    // No other descriptor of ours reaches the child; the report pipe stays open until exec.
    if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(request.executable.c_str(), argv, envp);
    FailChild(reportFd, errno);
}

// Starts the child with standard input shared, the given standard output and error output,
// and no other descriptor of ours. Our blocked signals would stay blocked across exec; the
// child gets the mask that its own start-up expects instead.
Error Spawn(SpawnRequest request, pid_t& pid) {
    // Everything the child uses is made before the fork.
    std::vector<char*> argv = Pointers(request.args);
    std::vector<char*> envp = Pointers(request.env);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int s : request.openSignals) sigdelset(&mask, s);
    const pid_t watcher = getpid();

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return SystemError("start the child", errno);
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    pid = fork();
    if (pid < 0) return SystemError("start the child", errno);
    if (pid == 0) ExecChild(request, argv.data(), envp.data(), mask, watcher, reportWrite.get());
    reportWrite.Close();

    int childErr = 0;
    ssize_t n;
    while ((n = read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == 0) return {};  // exec closed the pipe
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
    return SystemError("start the child", n == sizeof childErr ? childErr : EIO);
}

// The tracker's thread: reads the child's error output until its end, or until Finish once
// the child has ended (what the child wrote is in the pipe by then; a grandchild that holds
// the pipe open must not keep us waiting).
class TrackerThread {
  public:
    TrackerThread(UniqueFd pipe, UniqueFd stop, CrashTracker::Writer writer,
                  std::chrono::milliseconds window)
        : pipe_(std::move(pipe)),
          stop_(std::move(stop)),
          tracker_(std::move(writer), window),
          thread_([this] { Read(); }) {}

    ~TrackerThread() { Join(); }

    // Reads what is left in the pipe and returns the crash text.
    std::string Finish() {
        Join();
        return tracker_.Finish();
    }

  private:
    void Join() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

    // Everything in the pipe when poll returns had arrived by then: the pieces that hold it
    // carry that time, so that a thread held back between two reads does not make one crash
    // report look like output long after its first line. Once the child has ended, all that
    // is left had arrived before the stop.
    void Read() {
        char buf[kPieceSize];
        pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            const bool stopping = (fds[1].revents & POLLIN) != 0;
            const auto arrived = CrashTracker::Clock::now();
            int waiting = 0;
            if (ioctl(pipe_.get(), FIONREAD, &waiting) != 0) waiting = 0;
            std::size_t left = std::max(static_cast<std::size_t>(waiting), std::size_t{1});
            while (stopping || left > 0) {
                const ssize_t n =
                    read(pipe_.get(), buf, std::min(sizeof buf, stopping ? sizeof buf : left));
                if (n > 0) {
                    tracker_.Feed(std::string_view(buf, static_cast<std::size_t>(n)), arrived);
                    left -= std::min(left, static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN && !stopping) break;  // wait for more
                return;  // the end of the output, a failure, or a stop with the pipe empty
            }
        }
    }

    UniqueFd pipe_;         // read end, non-blocking; read only by thread_
    UniqueFd stop_;         // eventfd, written by Join
    CrashTracker tracker_;  // fed by thread_; read by Finish after the join
    std::jthread thread_;
};

// The child as the signal handlers see it.
struct ChildState {
    std::mutex mu;
    pid_t pid = 0;          // guarded by mu: 0 before the start and once it has ended
    UniqueFd pidfd;         // set with pid; outlives the signal subscription
    int pendingStop = 0;    // guarded by mu: a stop that came before the start
    bool stopSent = false;  // guarded by mu: we sent the child a stop
};

// Sends a stop to the child, or keeps it for the start when there is no child yet. Then
// waits until the child has ended, killing it once the grace period has passed, so that
// whoever acts on the same signal after us finds it gone.
void StopChild(ChildState& child, int signo) {
    int pidfd = -1;
    {
        std::lock_guard lock(child.mu);
        if (child.pid <= 0) {
            child.pendingStop = signo;
            return;
        }
        child.stopSent = true;
        kill(child.pid, signo);
        pidfd = child.pidfd.get();
    }
    pollfd ended{pidfd, POLLIN, 0};
    const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace);
    while (poll(&ended, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
    }
    if ((ended.revents & POLLIN) != 0) return;
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
}

// How the child ended: its status as a shell reports it, and the signal that ended it.
struct ChildEnd {
    std::int32_t status = 0;
    int signal = 0;  // 0: it exited
};

// Waits for the child to end. The child stays a zombie until the signal handlers have let go
// of it, so its pid cannot be given to another process in between.
Error WaitForChild(ChildState& child, pid_t pid, ChildEnd& end) {
    siginfo_t info{};
    int r;
    while ((r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    if (r != 0) return SystemError("wait for the child", errno);
    if (info.si_code == CLD_EXITED) {
        end.status = info.si_status;
    } else {
        end.signal = info.si_status;
        end.status = 128 + info.si_status;
    }
    {
        std::lock_guard lock(child.mu);
        child.pid = 0;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {};
}

// The crash report of a child that a signal ended without a report of its own.
std::string SignalReport(int signo) {
    const char* name = sigabbrev_np(signo);
    const char* description = sigdescr_np(signo);
    std::string text = "fatal error: ended by signal ";
    text += name != nullptr ? std::string("SIG") + name : std::to_string(signo);
    if (description != nullptr) text += std::string(" (") + description + ")";
    return text + "\n";
}

}  // namespace

bool IsWatchedChild() {
    const int watched = watchedChild.load();
    return watched < 0 ? StartedAsWatchedChild() : watched == 1;
}

WatchResult Watch(WatchSettings settings) {
    if (!settings.handler) return {-1, Error("crash-restart wrapper: no crash handler")};
    if (!settings.nonCrashWriter) {
        settings.nonCrashWriter = [](std::string_view text) { WriteAll(STDERR_FILENO, text); };
    }
    if (settings.markerName.empty()) settings.markerName = kWatchMarkerName;
    if (settings.markerValue.empty()) settings.markerValue = kWatchMarkerValue;

    if (const char* marker = std::getenv(settings.markerName.c_str());
        marker != nullptr && settings.markerValue == marker) {
        unsetenv(settings.markerName.c_str());
        watchedChild = 1;
        return {-1, {}};
    }
    watchedChild = 0;

    SpawnRequest request;
    if (Error err = FindExecutable(request.executable)) return {-1, err};
    if (Error err = ReadCommandLine(request.args)) return {-1, err};
    request.env = ChildEnvironment(settings.markerName, settings.markerValue);
    request.stdoutFd = settings.childStdout;
    request.openSignals = {SIGINT, SIGTERM, SIGHUP};

    // Swallows the ignored signals and passes the forwarded ones on, from before the child
    // starts until this call leaves.
    ChildState child;
    std::vector<int> watched = settings.ignoredSignals;
    watched.insert(watched.end(), settings.forwardedSignals.begin(),
                   settings.forwardedSignals.end());
    request.openSignals.insert(request.openSignals.end(), watched.begin(), watched.end());
    Subscription signals;
    if (!watched.empty()) {
        signals = Subscribe(watched, [&child, forwarded = settings.forwardedSignals](int signo) {
            if (std::find(forwarded.begin(), forwarded.end(), signo) != forwarded.end()) {
                StopChild(child, signo);
            }
        });
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {1, SystemError("start the child", errno)};
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    UniqueFd stopTracker(eventfd(0, EFD_CLOEXEC));
    if (stopTracker.get() < 0) return {1, SystemError("start the child", errno)};
    // Only our end is non-blocking; the child writes into a blocking pipe.
    fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    request.stderrFd = writeEnd.get();
    TrackerThread tracker(std::move(readEnd), std::move(stopTracker), settings.nonCrashWriter,
                          settings.detectionWindow);

    pid_t pid = 0;
    {
        std::lock_guard lock(child.mu);
        if (Error err = Spawn(std::move(request), pid)) return {1, err};
        // Our child is not reaped before we reap it, so its pid names it until then.
        child.pidfd.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (child.pidfd.get() < 0) {
            const int err = errno;
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return {1, SystemError("watch the child", err)};
        }
        child.pid = pid;
        if (child.pendingStop != 0) {
            child.stopSent = true;
            kill(pid, child.pendingStop);
        }
    }
    writeEnd.Close();  // the child holds the only writing end now, so its end is ours

    ChildEnd end;
    if (Error err = WaitForChild(child, pid, end)) return {1, err};
    std::string crashText = tracker.Finish();
    if (end.status == 0) return {0, {}};  // a crash report followed by success is dropped
    // A signal that we sent, or that stops the child as ours would, ended it on purpose; any
    // other signal (an abort, the kernel's out-of-memory killer) is a crash.
    bool stopped;
    {
        std::lock_guard lock(child.mu);
        stopped = child.stopSent;
    }
    stopped = stopped || std::find(watched.begin(), watched.end(), end.signal) != watched.end();
    if (crashText.empty() && end.signal != 0 && !stopped) crashText = SignalReport(end.signal);
    if (!crashText.empty()) {
        if (!settings.hideCrashText) settings.nonCrashWriter(crashText);
        settings.handler(crashText);
    }
    return {end.status, {}};
}

}  // namespace platform

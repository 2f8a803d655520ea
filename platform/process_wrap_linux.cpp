#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

// The remembered answer of IsWatchedChild.
std::atomic<bool> watchedChild{false};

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
    std::vector<int> openSignals;  // unblocked in the child
};

// Starts the child with standard input shared, the given standard output and error output,
// and no other descriptor of ours. Our blocked signals would stay blocked across exec; the
// child gets the mask that its own start-up expects instead.
Error Spawn(SpawnRequest request, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
        return SystemError("start the child", err);
    }
    if (int err = posix_spawnattr_init(&attr); err != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return SystemError("start the child", err);
    }
    int err = 0;
    if (request.stdoutFd != STDOUT_FILENO) {
        err = posix_spawn_file_actions_adddup2(&actions, request.stdoutFd, STDOUT_FILENO);
    }
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, request.stderrFd, STDERR_FILENO);
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int s : request.openSignals) sigdelset(&mask, s);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &mask);
    if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    if (err == 0) {
        std::vector<char*> argv = Pointers(request.args);
        std::vector<char*> envp = Pointers(request.env);
        err = posix_spawn(&pid, request.executable.c_str(), &actions, &attr, argv.data(),
                          envp.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? Error() : SystemError("start the child", err);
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

    void Read() {
        char buf[kPieceSize];
        bool stopping = false;
        pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        for (;;) {
            if (!stopping) {
                if (poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                stopping = (fds[1].revents & POLLIN) != 0;
            }
            const ssize_t n = read(pipe_.get(), buf, sizeof buf);
            if (n > 0) {
                tracker_.Feed(std::string_view(buf, static_cast<std::size_t>(n)),
                              CrashTracker::Clock::now());
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN) ||
                       (errno == EAGAIN && stopping)) {
                break;
            }
        }
    }

    UniqueFd pipe_;         // read end, non-blocking; read only by thread_
    UniqueFd stop_;         // eventfd, written by Join
    CrashTracker tracker_;  // fed by thread_; read by Finish after the join
    std::jthread thread_;
};

// The child as the signal handlers see it: pid 0 before the start and once it has ended.
struct ChildPid {
    std::mutex mu;
    pid_t pid = 0;  // guarded by mu
};

// Waits for the child to end and returns its status. The child stays a zombie until the
// forwarding has stopped, so its pid cannot be given to another process in between.
Error WaitForChild(ChildPid& child, pid_t pid, std::int32_t& status) {
    siginfo_t info{};
    int r;
    while ((r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    if (r != 0) return SystemError("wait for the child", errno);
    status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    {
        std::lock_guard lock(child.mu);
        child.pid = 0;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {};
}

}  // namespace

bool IsWatchedChild() {
    return watchedChild.load();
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
        watchedChild = true;
        return {-1, {}};
    }
    watchedChild = false;

    SpawnRequest request;
    if (Error err = FindExecutable(request.executable)) return {-1, err};
    if (Error err = ReadCommandLine(request.args)) return {-1, err};
    request.env = ChildEnvironment(settings.markerName, settings.markerValue);
    request.stdoutFd = settings.childStdout;
    request.openSignals = {SIGINT, SIGTERM};

    // Swallows the ignored signals and passes the forwarded ones on, from before the child
    // starts until this call leaves.
    ChildPid child;
    std::vector<int> watched = settings.ignoredSignals;
    watched.insert(watched.end(), settings.forwardedSignals.begin(),
                   settings.forwardedSignals.end());
    request.openSignals.insert(request.openSignals.end(), watched.begin(), watched.end());
    Subscription signals;
    if (!watched.empty()) {
        signals = Subscribe(watched, [&child, forwarded = settings.forwardedSignals](int signo) {
            if (std::find(forwarded.begin(), forwarded.end(), signo) == forwarded.end()) return;
            std::lock_guard lock(child.mu);
            if (child.pid > 0) kill(child.pid, signo);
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
        child.pid = pid;
    }
    writeEnd.Close();  // the child holds the only writing end now, so its end is ours

    std::int32_t status = 0;
    if (Error err = WaitForChild(child, pid, status)) return {1, err};
    std::string crashText = tracker.Finish();
    if (status == 0) return {0, {}};  // a crash report followed by success is dropped
    if (!crashText.empty()) {
        if (!settings.hideCrashText) settings.nonCrashWriter(crashText);
        settings.handler(crashText);
    }
    return {status, {}};
}

}  // namespace platform

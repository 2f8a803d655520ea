/*
 * Runs the simulated radio units of many links in a child process of this same program, driven
 * over a Unix socket pair with a line protocol. The parent's UnitWorker spawns the child with one
 * end of the pair as its stdin and stdout, sends a "link" line per link and "start", and waits for
 * "ready". Go sends "go <ms>", after which Arrivals reads one "audio" line of microsecond times
 * per link and then "done". Any line beginning with "error" ends a read with that text.
 * RunUnitWorker is the child's side: it starts both units of each link, plays one tone from every
 * A and reports the audio arrivals at every B.
 */
#include "tools/soak/unit_workers.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "tools/jps_sim/unit.h"
#include "tools/soak/util.h"

// Handed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace soak {

using namespace std::chrono_literals;

// ---- the parent's side -----------------------------------------------------------------------

std::unique_ptr<UnitWorker> UnitWorker::Launch(std::span<const LinkPorts> links,
                                               std::string& error) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = fmt::format("cannot open a socket pair for a unit worker: errno {}", errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 0 and 1 gives descriptors without close-on-exec, so the child keeps those two,
    // while closefrom drops everything from 3 up, both ends of the pair included.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Named in the process list as this tool is.
    char self[4096] = "/proc/self/exe";
    // readlink writes no terminator; the size - 1 leaves room for one, and on failure argv[0]
    // stays "/proc/self/exe".
    if (const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1); n > 0) self[n] = 0;
    const std::string parent = std::to_string(getpid());
    const char* argv[] = {self, kUnitWorkerFlag, parent.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr,
                                    const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's end so that once the child exits, recv sees the end of the
    // stream instead of waiting.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        // posix_spawn returns its error number instead of setting errno.
        error = fmt::format("cannot start a unit worker: errno {}", spawned);
        return nullptr;
    }
    std::unique_ptr<UnitWorker> worker(new UnitWorker(pid, fds[0], links.size()));
    std::string lines;
    for (const LinkPorts& l : links) {
        lines += fmt::format("link {} {} {} {}\n", l.aPort, l.aLocal, l.bPort, l.bLocal);
    }
    // On failure the unique_ptr's destructor closes the socket and reaps the child.
    if (!worker->Send(lines + "start\n", error)) return nullptr;
    return worker;
}

UnitWorker::~UnitWorker() {
    // Closing the socket ends the child's stdin, so its command loop ends and it exits; it gets 5
    // s, checked every 20 ms, before SIGKILL, and is reaped either way.
    close(fd_);
    const auto deadline = Clock::now() + 5s;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

bool UnitWorker::Send(const std::string& line, std::string& error) {
    // The worker reads as it goes; a worker that stopped reading fills the socket's buffer, and
    // the send times out rather than blocking for good.
    timeval tv{10, 0};
    // A send blocked for 10 s then fails; MSG_NOSIGNAL makes a vanished child an error return
    // instead of SIGPIPE.
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            error = fmt::format("unit worker {}: cannot send to it (errno {})", pid_, errno);
            return false;
        }
        sent += std::size_t(n);
    }
    return true;
}

bool UnitWorker::ReadLine(Clock::time_point deadline, std::string& line, std::string& error) {
    for (;;) {
        // Complete lines already buffered are served first; bytes after the newline wait for the
        // next call.
        if (const auto eol = buffer_.find('\n'); eol != std::string::npos) {
            line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 1);
            if (line.starts_with("error")) {
                error = fmt::format("unit worker {}: {}", pid_, line);
                return false;
            }
            return true;
        }
        // Rounded up, so a remainder under 1 ms still polls instead of counting as timed out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            error = fmt::format("unit worker {}: no answer in time", pid_);
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // Capped at 1 s so the deadline is checked again; a timeout or an interrupted poll goes
        // back to the top.
        if (poll(&p, 1, int(std::min<std::int64_t>(left.count(), 1000))) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // 0 means the child closed its end.
        if (n <= 0) {
            error = fmt::format("unit worker {}: ended without an answer", pid_);
            return false;
        }
        buffer_.append(buf, std::size_t(n));
    }
}

bool UnitWorker::WaitReady(Clock::time_point deadline, std::string& error) {
    std::string line;
    if (!ReadLine(deadline, line, error)) return false;
    if (line != "ready") error = fmt::format("unit worker {}: said \"{}\"", pid_, line);
    return line == "ready";
}

bool UnitWorker::Go(std::chrono::milliseconds length, std::string& error) {
    return Send(fmt::format("go {}\n", length.count()), error);
}

bool UnitWorker::Arrivals(Clock::time_point deadline,
                          std::vector<std::vector<Clock::time_point>>& at, std::string& error) {
    std::string line;
    // Expects exactly one "audio" line per link, in link order, each appended to `at` after what
    // it already holds.
    for (std::size_t i = 0; i < links_; ++i) {
        if (!ReadLine(deadline, line, error)) return false;
        std::istringstream in(line);
        std::string word;
        if (!(in >> word) || word != "audio") {
            error = fmt::format("unit worker {}: said \"{}\"", pid_, line.substr(0, 80));
            return false;
        }
        std::vector<Clock::time_point>& times = at.emplace_back();
        // Reads numbers until the line ends or something that is not a number stops the stream.
        for (std::int64_t us; in >> us;) times.emplace_back(std::chrono::microseconds(us));
    }
    if (!ReadLine(deadline, line, error)) return false;
    if (line != "done") error = fmt::format("unit worker {}: said \"{}\"", pid_, line);
    return line == "done";
}

// ---- the worker's side -----------------------------------------------------------------------

namespace {

struct WorkerLink {
    std::unique_ptr<jps_sim::Unit> a, b;
};

// Starts the units of the link in `line` ("link <A> <A's peer> <B> <B's peer>").
bool StartLink(const std::string& line, std::vector<WorkerLink>& links, std::string& error) {
    // Skips "link" and leaves the four ports.
    std::istringstream in(line.substr(4));
    LinkPorts p;
    if (!(in >> p.aPort >> p.aLocal >> p.bPort >> p.bLocal)) {
        error = "a link needs four ports: " + line;
        return false;
    }
    jps_sim::UnitOptions ao, bo;
    ao.port = p.aPort, ao.peerPort = p.aLocal;
    bo.port = p.bPort, bo.peerPort = p.bLocal;
    WorkerLink& l = links.emplace_back();
    // A non-empty error means the start failed; the link's entry is already in `links`, and the
    // command loop stops on this failure.
    if (auto e = jps_sim::Unit::Start(ao, l.a)) {
        error = fmt::format("cannot start a unit on port {}: {}", p.aPort, e.Text());
        return false;
    }
    if (auto e = jps_sim::Unit::Start(bo, l.b)) {
        error = fmt::format("cannot start a unit on port {}: {}", p.bPort, e.Text());
        return false;
    }
    return true;
}

// Every A sends a message of `length`; then the arrivals at every B, once each B has had its
// end packet or 15 s after the last A was done.
void Message(std::vector<WorkerLink>& links, std::chrono::milliseconds length) {
    // One tone for all: computing it per link would load the machine as the messages start.
    const jps_sim::Samples tone = jps_sim::Tone(440, length);
    // Every A starts before any is waited on, so the messages on all links run at once.
    for (WorkerLink& l : links) l.a->StartMessage(tone);
    for (WorkerLink& l : links) l.a->WaitMessageSent();
    // The program's play-out runs behind by its pre-fill; its end packet closes it.
    const auto deadline = jps_sim::Clock::now() + 15s;
    std::string out;
    for (WorkerLink& l : links) {
        std::size_t audio = 0;
        // The wait's result is not looked at; the line lists whatever audio had arrived when it
        // ended.
        l.b->WaitFor(MessageEnded(0, audio),
                     std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(
                                       deadline - jps_sim::Clock::now())));
        out += "audio";
        for (const jps_sim::Datagram& d : l.b->Received()) {
            if (d.kind != jps_sim::Kind::Audio) continue;
            out += fmt::format(
                " {}", std::chrono::duration_cast<std::chrono::microseconds>(d.at.time_since_epoch())
                           .count());
        }
        out += "\n";
    }
    // All lines go out together after the last link, so the parent reads nothing until every B is
    // done.
    std::cout << out << "done\n" << std::flush;
}

}  // namespace

int RunUnitWorker(pid_t parent) {
    // Killed with the parent; a parent gone before this line is seen in getppid.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 1;
    prctl(PR_SET_NAME, "soak-units");
    std::vector<WorkerLink> links;
    std::string error;
    // Commands run in the order received; the loop ends when the parent closes the socket.
    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("link ")) {
            if (!StartLink(line, links, error)) break;
        } else if (line == "start") {
            std::cout << "ready\n" << std::flush;
        } else if (line.starts_with("go ")) {
            // strtol reads the number after "go "; text that is not a number gives 0.
            Message(links, std::chrono::milliseconds(std::strtol(line.c_str() + 3, nullptr, 10)));
        } else {
            error = "unknown command: " + line;
            break;
        }
    }
    if (error.empty()) return 0;
    // Begins with "error" so that the parent's ReadLine turns it into a failure.
    std::cout << "error " << error << "\n" << std::flush;
    // The parent reads the error, then closes; until then the units stay as they were.
    std::string rest;
    // Reads until the parent closes; the units in `links` stay alive until then.
    while (std::getline(std::cin, rest)) {
    }
    return 2;
}

}  // namespace soak

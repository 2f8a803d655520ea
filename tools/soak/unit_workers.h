// Unit workers: the simulated units of the scale benchmark, hosted in processes of their own so
// that their threads and locks do not compete with the measuring process, and the program is
// what is measured.
//
// A worker is this tool run again (/proc/self/exe) with the hidden argument of
// kUnitWorkerFlag; it talks to its parent over its standard input and output, a socket pair, one
// line at a time:
//
//   parent: link <A port> <A's peer port> <B port> <B's peer port>   (once per link)
//   parent: start                  worker: ready | error <what>
//   parent: go <milliseconds>      every A starts a message of that length; once every A has
//                                  sent it, every B gets 15 s for its end packet
//                                  worker: audio <microseconds>... (per link, in order: when each
//                                  audio datagram arrived at B, on the monotonic clock), then done
//
// A worker ends when its standard input closes, and with its parent (it is killed if the parent
// dies first).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace soak {

inline constexpr const char* kUnitWorkerFlag = "--units-worker";

// The links one worker hosts at most. The benchmark's units held the pacing at 64 links in one
// process (128 units, 384 threads, with the program measured beside them); past that their
// threads compete with one another, and the arrival times they record would measure them too.
// A unit needs three descriptors, so a worker stays within the usual limit of 1024. At 1024
// links: 16 workers.
inline constexpr std::size_t kLinksPerWorker = 64;

// The ports of one link of two JPS connectors: each unit's port and the program's local port it
// sends to.
struct LinkPorts {
    std::uint16_t aPort = 0, aLocal = 0, bPort = 0, bLocal = 0;
};

// The parent's side of one worker. Every read from the worker has a deadline; a worker that
// fails, dies or stays silent past it is an error, described in `error`.
class UnitWorker {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts a worker and asks it for the units of `links`; WaitReady waits for them.
    static std::unique_ptr<UnitWorker> Launch(std::span<const LinkPorts> links,
                                              std::string& error);
    // Closes the worker's standard input and reaps it; killed when it is not gone within 5 s.
    ~UnitWorker();
    UnitWorker(const UnitWorker&) = delete;
    UnitWorker& operator=(const UnitWorker&) = delete;

    bool WaitReady(Clock::time_point deadline, std::string& error);
    // Every A starts a message of `length`.
    bool Go(std::chrono::milliseconds length, std::string& error);
    // Per link, when each audio datagram arrived at B.
    bool Arrivals(Clock::time_point deadline, std::vector<std::vector<Clock::time_point>>& at,
                  std::string& error);

  private:
    UnitWorker(pid_t pid, int fd, std::size_t links) : pid_(pid), fd_(fd), links_(links) {}
    bool Send(const std::string& line, std::string& error);
    bool ReadLine(Clock::time_point deadline, std::string& line, std::string& error);

    pid_t pid_;
    int fd_;
    std::size_t links_;
    std::string buffer_;  // read from the worker, not yet a whole line
};

// The worker's side: runs until its standard input closes; `parent` is the pid it was started by.
int RunUnitWorker(pid_t parent);

}  // namespace soak

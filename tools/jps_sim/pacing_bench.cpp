// jps_pacing_bench: how evenly the real program paces the datagrams of one long message.
//
// Unit A sends a message of N minutes to the program, which bridges it to unit B; B records the
// arrival of every audio datagram. Reported: the inter-datagram intervals (median, p99, max),
// the cumulative drift of the arrivals against the ideal 100 ms grid, and, measured in the same
// run on a thread of this process, the machine's own timer lateness (sleep_until on a 100 ms
// grid). The figure of merit is the ratio of the program's p99 deviation from 100 ms to the
// machine's p99 lateness.
//
//   jps_pacing_bench [--minutes M]     (default 1; 10 for the documented figures)
#include <arpa/inet.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/jps_sim/unit.h"

// Passed to posix_spawn so that the program under test gets this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace jps_sim;
using Ms = std::chrono::duration<double, std::milli>;

constexpr auto kPeriod = 100ms;

struct Summary {
    double median, p99, max;
};

// Takes the vector by value, so sorting leaves the caller's data alone. Quantile q is the element
// at index floor(q × size), capped at the last: with 600 values, the median is index 300 and p99
// is index 594. An empty vector gives all zeros.
Summary Summarise(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
    };
    return {at(0.5), at(0.99), v.back()};
}

// The program under test, in a folder of its own, ended with SIGTERM.
class Bridge {
  public:
    // Starts DUROVOVIRIV_EXE with dir as its working directory, beside the bridge.json that Run
    // writes there. A failed spawn leaves pid_ at -1 and ok() false.
    Bridge(const std::filesystem::path& dir) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        const char* argv[] = {DUROVOVIRIV_EXE, "-c", "bridge", "-e", "prod", nullptr};
        if (posix_spawn(&pid_, DUROVOVIRIV_EXE, &actions, nullptr, const_cast<char**>(argv),
                        environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    // Waits for the child after SIGTERM, so it has exited before Run removes its folder.
    ~Bridge() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    bool ok() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

int Run(double minutes) {
    char folder[] = "/tmp/durovoviriv-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::filesystem::path dir = folder;

    std::set<std::uint16_t> taken;
    // Asks again until the port is nonzero and not yet handed out, so the four UDP ports differ. A
    // port may still be taken elsewhere between this check and its use.
    auto port = [&] {
        std::uint16_t p;
        do p = FreeUdpPort();
        while (p == 0 || !taken.insert(p).second);
        return p;
    };
    std::uint16_t aLocal = port(), aRemote = port(), bLocal = port(), bRemote = port();
    // remote is the unit's own port and local is the port it sends to, matching port and peerPort
    // in the UnitOptions below. Doubled braces are literal braces for fmt.
    auto connector = [](std::uint16_t remote, std::uint16_t local) {
        return fmt::format(R"({{"type": "jps-roip", "remote_ip": "127.0.0.1", "remote_port": {},
                              "local_ip": "127.0.0.1", "local_port": {}}})",
                           remote, local);
    };
    std::ofstream(dir / "bridge.json") << fmt::format(
        R"({{"disable_restart_on_crash": true,
            "links": [{{"name": "Bench", "connectors": [{}, {}]}}],
            "rest_server": {{"listen_address": "127.0.0.1:{}"}}}})",
        connector(aRemote, aLocal), connector(bRemote, bLocal), FreeTcpPort());

    int result = 1;
    {
        std::unique_ptr<Unit> a, b;
        UnitOptions ao, bo;
        ao.port = aRemote;
        ao.peerPort = aLocal;
        bo.port = bRemote;
        bo.peerPort = bLocal;
        if (Unit::Start(ao, a) || Unit::Start(bo, b)) {
            std::cerr << "cannot start the units\n";
        } else if (Bridge bridge(dir); !bridge.ok()) {
            std::cerr << "cannot start " << DUROVOVIRIV_EXE << "\n";
        } else {
            auto keepalive = [](const std::vector<Datagram>& ds) {
                return std::any_of(ds.begin(), ds.end(),
                                   [](auto& d) { return d.kind == Kind::HeaderOnly; });
            };
            // A keepalive from the program means the connection is up.
            if (!a->WaitFor(keepalive, 30s) || !b->WaitFor(keepalive, 30s)) {
                std::cerr << "the program did not connect; see " << (dir / "durovoviriv.log")
                          << "\n";
            } else {
                auto length = std::chrono::milliseconds(std::int64_t(minutes * 60000));
                // One minute is 60000 ms, which gives 600 datagrams.
                std::size_t count = std::size_t(length / kPeriod);
                std::cout << fmt::format("sending {:.1f} min ({} datagrams)...\n", minutes, count)
                          << std::flush;

                // The machine's own timer lateness on a 100 ms grid, during the same run.
                std::vector<double> lateness;
                // Runs count + 30 ticks, 3 s beyond the message. Each sample is how many ms the
                // wake came after its due time, and the vector is read only after join.
                std::jthread timer([&] {
                    auto start = std::chrono::steady_clock::now();
                    for (std::size_t k = 1; k <= count + 30; ++k) {
                        auto due = start + k * kPeriod;
                        std::this_thread::sleep_until(due);
                        lateness.push_back(Ms(std::chrono::steady_clock::now() - due).count());
                    }
                });
                // Blocks this thread for the whole message, since SendMessage paces the datagrams
                // itself and ends with the end packet.
                a->SendMessage(Tone(440, length));
                // Done when B's latest datagram is header-only with audio before it, so B's
                // earlier keepalives alone never satisfy it. Whether or not this holds within 30
                // s, the report covers whatever arrived.
                b->WaitFor(
                    [&](const std::vector<Datagram>& ds) {
                        return !ds.empty() && ds.back().kind == Kind::HeaderOnly &&
                               std::count_if(ds.begin(), ds.end(),
                                             [](auto& d) { return d.kind == Kind::Audio; }) > 0;
                    },
                    30s);
                timer.join();

                std::vector<Clock::time_point> arrivals;
                for (const Datagram& d : b->Received()) {
                    if (d.kind == Kind::Audio) arrivals.push_back(d.at);
                }
                // A pause (the program's buffer starved and refilled) restarts the grid: the
                // drift of the grid is measured over each unbroken run of datagrams.
                std::vector<double> intervals, deviation;
                std::size_t runStart = 0, pauses = 0, longestRun = 0;
                double worstRunDrift = 0;
                auto endRun = [&](std::size_t last) {
                    auto n = std::int64_t(last - runStart);
                    // A run's drift is its actual span minus its ideal span: a run from index 0 to
                    // 9 spanning 903 ms has n = 9 and a drift of +3 ms. The sign is kept, and only
                    // a larger magnitude replaces the worst.
                    double d = Ms(arrivals[last] - arrivals[runStart] - n * kPeriod).count();
                    if (std::abs(d) > std::abs(worstRunDrift)) worstRunDrift = d;
                    longestRun = std::max(longestRun, last - runStart + 1);
                };
                for (std::size_t k = 1; k < arrivals.size(); ++k) {
                    double gap = Ms(arrivals[k] - arrivals[k - 1]).count();
                    intervals.push_back(gap);
                    deviation.push_back(std::abs(gap - 100.0));
                    // A gap over 250 ms closes the run at k - 1 and opens a new one at k, so the
                    // pause itself enters no run's drift.
                    if (gap > 250.0) {
                        ++pauses;
                        endRun(k - 1);
                        runStart = k;
                    }
                }
                // Closes the last run, which is the only run when there was no pause.
                if (!arrivals.empty()) endRun(arrivals.size() - 1);
                double total = arrivals.empty() ? 0
                                                : Ms(arrivals.back() - arrivals.front() -
                                                     std::int64_t(arrivals.size() - 1) * kPeriod)
                                                      .count();
                std::string log;
                if (std::ifstream in{dir / "durovoviriv.log"}) {
                    log.assign(std::istreambuf_iterator<char>(in), {});
                }
                // Counts occurrences of the text anywhere in the log, searching again from one
                // past each match; a log that cannot be opened gives 0.
                auto countLines = [&](const std::string& part) {
                    std::size_t n = 0;
                    for (auto at = log.find(part); at != std::string::npos;
                         at = log.find(part, at + 1)) {
                        ++n;
                    }
                    return n;
                };
                Summary iv = Summarise(intervals), dev = Summarise(deviation),
                        late = Summarise(lateness);
                // The ratio is printed as 0 when the timer's p99 is 0.
                std::cout << fmt::format(
                    "datagrams received: {} of {}\n"
                    "intervals (ms):            median {:.3f}  p99 {:.3f}  max {:.3f}\n"
                    "|interval - 100 ms| (ms):  median {:.3f}  p99 {:.3f}  max {:.3f}\n"
                    "drift after {:.1f} min (ms): {:+.3f} in all, pauses included\n"
                    "pauses over 250 ms: {}; grid drift over an unbroken run (ms): worst {:+.3f}, "
                    "longest run {} datagrams\n"
                    "log: {} starving pauses on receipt, {} on sending\n"
                    "timer lateness (ms):       median {:.3f}  p99 {:.3f}  max {:.3f}\n"
                    "ratio p99 deviation / p99 timer lateness: {:.2f}\n",
                    arrivals.size(), count, iv.median, iv.p99, iv.max, dev.median, dev.p99, dev.max,
                    minutes, total, pauses, worstRunDrift, longestRun,
                    countLines("Jitter buffer is starving - wait until refilled"),
                    countLines("Jitter buffer is starving. Paused to refill"), late.median,
                    late.p99, late.max, late.p99 > 0 ? dev.p99 / late.p99 : 0.0);
                result = 0;
            }
        }
    }
    // Reached after the bridge and the units are destroyed, so the program has exited before its
    // folder goes.
    std::filesystem::remove_all(dir);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 1;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--minutes" && i + 1 < argc) {
            // atof gives 0 for text that is not a number, and the check below then exits with
            // status 2.
            minutes = std::atof(argv[++i]);
        } else {
            std::cout << "Usage: jps_pacing_bench [--minutes M]\n"
                         "Plays one message of M minutes (default 1) through the program between "
                         "two simulated units\nand reports the pacing of the datagrams that "
                         "reach the second unit.\n";
            // Any other argument, including --minutes with no value, prints the usage; the status
            // is 0 only for --help or -h.
            return flag == "--help" || flag == "-h" ? 0 : 2;
        }
    }
    if (minutes <= 0) return 2;
    return Run(minutes);
}

// soak: the real program under faults, and two benchmarks of it.
//
// The program runs with links of two JPS connectors, each between two simulated units on
// loopback, and links of a JPS connector and a Channel API connector, each between a simulated
// unit and a simulated Channel API server of its own. While voice messages cross both ways, the
// units go away and come back, fall silent, and send malformed and oversized datagrams; the
// Channel API servers drop their connections while messages cross, send malformed and oversized
// messages, server errors and the channel going offline, take a connection and never open it,
// and refuse a logon or leave it unanswered (kylto_links.h); the program is restarted over HTTP
// and its status is polled. Before all that, a unit and a server flood the program with faults
// as fast as they can, and the log must grow by a bounded amount (floods.h); before them, a unit
// that is talking when the program starts, and again across a restart, must be heard; a server
// sends two streams at once, and a stream without its stop among other traffic
// (stream_checks.h). At the end every unit and server is back, every link must carry a message
// each way intact, and the program must be back at the threads and descriptors it had when idle
// after start-up, with its memory flat, every restart answered, the failures in its log and no
// sanitizer report.
//
//   soak [--seconds N] [--links N] [--kylto-links N] [--long-message S] [--exe PATH] [--seed N]
//        [--keep]
//   soak --bench scale [--max-links N] [--exe PATH]
//   soak --bench restart [--links N] [--restarts N] [--exe PATH]
//   soak --bench status [--max-links N] [--exe PATH]
//   soak --bench stop [--max-links N] [--exe PATH]
//   soak --bench attack [--links N] [--exe PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/service.h"
#include "bridge/jps/state.h"
#include "bridge/kylto/client.h"
#include "bridge/kylto/event_loop.h"
#include "bridge/kylto/websocket.h"
#include "platform/read_file.h"
#include "tools/jps_sim/unit.h"
#include "tools/soak/floods.h"
#include "tools/soak/kylto_links.h"
#include "tools/soak/status_attack.h"
#include "tools/soak/stream_checks.h"
#include "tools/soak/unit_workers.h"
#include "tools/soak/util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace jps_sim;
using namespace soak;
namespace fs = std::filesystem;
namespace json = boost::json;
using Ms = std::chrono::duration<double, std::milli>;

constexpr auto kPeriod = 100ms;  // one audio datagram
constexpr std::size_t kDatagramLen = 808;

// ---- small helpers -------------------------------------------------------------------------

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One request on its own connection, answered within `limit` or not at all.
std::optional<HttpAnswer> Http(std::uint16_t port, const std::string& method,
                               const std::string& target, std::chrono::seconds limit = 5s) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string raw;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = fmt::format(
            "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: "
            "0\r\n\r\n",
            method, target, port);
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buf[8192];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
        }
    }
    close(fd);
    const auto headEnd = raw.find("\r\n\r\n");
    if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) {
        return std::nullopt;
    }
    HttpAnswer answer{std::atoi(raw.substr(9, 3).c_str()), raw.substr(headEnd + 4)};
    std::string head = raw.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        std::string joined;
        for (std::size_t pos = 0;;) {
            const auto eol = answer.body.find("\r\n", pos);
            if (eol == std::string::npos) break;
            const std::size_t size = std::strtoul(answer.body.c_str() + pos, nullptr, 16);
            if (size == 0) break;
            joined += answer.body.substr(eol + 2, size);
            pos = eol + 2 + size + 2;
        }
        answer.body = joined;
    }
    return answer;
}

// The longest a stop of the bridge service may take by the connectors' rules, for links of two
// JPS connectors and links of a JPS and a Channel API connector. The links are stopped side by
// side, up to MaxStoppers at once, each link's connectors in turn: a stop takes as long as its
// slowest link, once for every MaxStoppers links. A JPS connector's stop waits for a receive probe
// under way, and for its incoming message, which a Channel API connector of its link may hold
// through the pause after its outgoing message and a stream start; a Channel API connector's stop
// waits for that pause, for the opening or closing of its connection, or for a write under way. The
// status server gives a running request 1 s.
std::chrono::seconds LongestStop(std::size_t jpsLinks, std::size_t kyltoLinks) {
    namespace kylto = bridge::kylto;
    const auto probe = std::chrono::duration_cast<std::chrono::seconds>(bridge::jps::ProbeTimeout);
    const auto heldMessage = kylto::WoodpeckerDelay + kylto::StreamStartTimeout;
    const auto kyltoStop =
        std::max({std::chrono::duration_cast<std::chrono::seconds>(kylto::WebSocketWriteTimeout),
                  kylto::WoodpeckerDelay, kylto::ReconnectHandshakeTimeout});
    std::chrono::seconds slowest = jpsLinks > 0 ? 2 * probe : 0s;
    if (kyltoLinks > 0) slowest = std::max(slowest, std::max(probe, heldMessage) + kyltoStop);
    const std::size_t rounds =
        (jpsLinks + kyltoLinks + bridge::core::MaxStoppers - 1) / bridge::core::MaxStoppers;
    return 1s + slowest * static_cast<std::int64_t>(rounds);
}

// PUT /restart, answered once the bridge service has stopped: allowed the longest stop of
// the configuration, and 5 s more for a loaded machine.
std::optional<HttpAnswer> PutRestart(std::uint16_t port, std::size_t jpsLinks,
                                     std::size_t kyltoLinks) {
    return Http(port, "PUT", "/restart", LongestStop(jpsLinks, kyltoLinks) + 5s);
}

// What /proc tells about a process.
std::size_t CountEntries(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}
std::size_t Threads(pid_t pid) {
    return CountEntries(fmt::format("/proc/{}/task", pid));
}
std::size_t Fds(pid_t pid) {
    return CountEntries(fmt::format("/proc/{}/fd", pid));
}
std::size_t RssKiB(pid_t pid) {
    std::istringstream in(platform::ReadProcFile(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::strtoul(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}
// User + system CPU time of the process, in seconds.
double CpuSeconds(pid_t pid) {
    const std::string stat = platform::ReadProcFile(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15 of the line
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

// ---- the program under test ----------------------------------------------------------------

// A temporary folder, removed at destruction unless kept.
struct TempDir {
    TempDir() {
        char folder[] = "/tmp/durovoviriv-test-soak-XXXXXX";
        if (mkdtemp(folder)) path = folder;
    }
    ~TempDir() {
        if (!keep && !path.empty()) fs::remove_all(path);
    }
    fs::path path;
    bool keep = false;
};

// The program in its folder, standard output and error to files, ended with SIGTERM.
class Bridge {
  public:
    // `asService`: the program believes it runs under systemd, so that SIGTERM stops it in
    // order rather than ending it at once as from a console.
    Bridge(const std::string& exe, const fs::path& dir, bool asService = false) : dir_(dir) {
        // ASan's quarantine of freed memory (256 MB by default) would read as growth.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env.emplace_back(*e);
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string asanOptions = asan ? asan : "";
        if (asanOptions.find("quarantine_size_mb") == std::string::npos) {
            asanOptions += (asanOptions.empty() ? "" : ":") + std::string("quarantine_size_mb=16");
        }
        env.push_back("ASAN_OPTIONS=" + asanOptions);
        if (asService) env.push_back("INVOCATION_ID=soak");
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string config = (dir / "bridge").string();
        const char* argv[] = {exe.c_str(), "-c", config.c_str(), "-e", "prod", nullptr};
        const std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
        // The child reports a failed start through this pipe; a successful exec closes it.
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls here: the parent has threads. The program ends with this tool,
            // even when the tool is killed (the signal comes when the thread that forked ends:
            // every Bridge is made on the main thread).
            int failed = 0;
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0) {
                failed = errno;
            } else {
                // Nothing else of this process: the simulators' sockets are not all
                // close-on-exec, and the program's descriptors are counted.
                close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
                execve(exe.c_str(), const_cast<char**>(argv), envp.data());
                failed = errno;
            }
            (void)!write(report[1], &failed, sizeof failed);
            _exit(127);
        }
        close(report[1]);
        int failed = 0;
        ssize_t got;
        do {
            got = read(report[0], &failed, sizeof failed);
        } while (got < 0 && errno == EINTR);
        close(report[0]);
        if (pid_ > 0 && got > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    ~Bridge() { Stop(); }

    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && !exited_; }

    // SIGTERM, then up to `limit` for the end; the exit status, or -1 when it had to be killed.
    int Stop(std::chrono::seconds limit = 30s) {
        if (pid_ <= 0 || exited_) return status_;
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exited_ = true;
                return status_ = -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    std::string log() const { return ReadFile(dir_ / "bridge.log"); }
    std::string err() const { return ReadFile(dir_ / "stderr.txt"); }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// One link: the program's two JPS connectors, each facing its own simulated unit.
struct Link : LinkPorts {
    std::unique_ptr<Unit> a, b;
};

// Ports for `count` links and the program's configuration for them, with the Channel API
// links of `kylto` when given; units (unless `units` is false: they live elsewhere) and servers
// started.
bool SetUp(const fs::path& dir, std::size_t count, std::vector<Link>& links,
           std::uint16_t& httpPort, KyltoLinks* kylto = nullptr, bool units = true) {
    std::set<std::uint16_t> taken;
    auto port = [&] {
        std::uint16_t p;
        do p = FreeUdpPort();
        while (p == 0 || !taken.insert(p).second);
        return p;
    };
    auto connector = [](std::uint16_t remote, std::uint16_t local) {
        return fmt::format(R"({{"type": "jps-roip", "remote_ip": "127.0.0.1", "remote_port": {},
              "local_ip": "127.0.0.1", "local_port": {}, "jitter_buffer_size": 10}})",
                           remote, local);
    };
    links.resize(count);
    std::string entries;
    for (std::size_t i = 0; i < count; ++i) {
        Link& l = links[i];
        l.aPort = port(), l.aLocal = port(), l.bPort = port(), l.bLocal = port();
        entries += fmt::format(R"({}{{"name": "Link {}", "connectors": [{}, {}]}})", i ? ",\n" : "",
                               i + 1, connector(l.aPort, l.aLocal), connector(l.bPort, l.bLocal));
        if (!units) continue;
        UnitOptions ao, bo;
        ao.port = l.aPort, ao.peerPort = l.aLocal;
        bo.port = l.bPort, bo.peerPort = l.bLocal;
        if (Unit::Start(ao, l.a) || Unit::Start(bo, l.b)) {
            std::cerr << "cannot start the simulated units\n";
            return false;
        }
    }
    if (kylto && kylto->count() > 0) {
        std::string more;
        if (!kylto->Start(port, more)) return false;
        entries += (entries.empty() ? "" : ",\n") + more;
    }
    httpPort = FreeTcpPort();
    std::ofstream(dir / "bridge.json") << fmt::format(
        R"({{"disable_restart_on_crash": true,
  "links": [{}],
  "rest_server": {{"listen_address": "127.0.0.1:{}"}},
  "log": {{"log_file": "{}", "max_size_mb": 1000, "max_backups": 1}}}})",
        entries, httpPort, (dir / "bridge.log").string());
    return true;
}

// What one GET /status said.
struct Status {
    std::size_t connectors = 0, ready = 0, receiving = 0;
    std::vector<std::string> lastErrors;
    std::vector<double> uptimes;
};

std::optional<Status> GetStatus(std::uint16_t port) {
    auto answer = Http(port, "GET", "/status");
    if (!answer || answer->status != 200) return std::nullopt;
    boost::system::error_code ec;
    json::value v = json::parse(answer->body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    Status s;
    const json::value* links = v.as_object().if_contains("links");
    if (!links || !links->is_array()) return s;
    for (const json::value& link : links->as_array()) {
        const json::value* cs =
            link.is_object() ? link.as_object().if_contains("connectors") : nullptr;
        if (!cs || !cs->is_array()) continue;
        for (const json::value& c : cs->as_array()) {
            if (!c.is_object()) continue;
            ++s.connectors;
            const json::object& o = c.as_object();
            if (const json::value* r = o.if_contains("ready"); r && r->is_bool() && r->as_bool()) {
                ++s.ready;
            }
            if (const json::value* r = o.if_contains("receiving");
                r && r->is_bool() && r->as_bool()) {
                ++s.receiving;
            }
            if (const json::value* e = o.if_contains("last_error"); e && e->is_object()) {
                if (const json::value* d = e->as_object().if_contains("description");
                    d && d->is_string()) {
                    s.lastErrors.emplace_back(d->as_string());
                }
            }
        }
    }
    return s;
}

bool AllReady(std::uint16_t port, std::size_t connectors) {
    auto s = GetStatus(port);
    return s && s->connectors == connectors && s->ready == connectors;
}

// Every connector ready, and still ready after a few seconds: right after the faults a unit that
// came back can still cost its connector one more reconnect (an error left by a datagram sent
// while the unit was away), and a message sent meanwhile would be dropped by the rules.
bool AllReadyAndSettled(std::uint16_t port, std::size_t connectors,
                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ready = false;
    auto readySince = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const bool readyNow = AllReady(port, connectors);
        if (readyNow && !ready) readySince = now;
        ready = readyNow;
        if (ready && now - readySince >= 5s) return true;
        if (now > deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
}

// Sends a tone of `length` from `from` and waits up to `limit` for its end packet at `to`; the
// number of audio datagrams that arrived, and whether the end did.
std::size_t Cross(Unit& from, Unit& to, std::chrono::milliseconds length,
                  std::chrono::milliseconds limit, bool& ended) {
    const std::size_t before = to.Received().size();
    from.SendMessage(Tone(600, length));
    std::size_t audio = 0;
    ended = to.WaitFor(MessageEnded(before, audio), limit);
    return audio;
}

// Whether every link carries a 1 s message from A to B and then from B to A, whole: ten audio
// datagrams and the end packet. B answers once the program has logged the end of the message it
// sent to B, as a radio's turn-around would leave it time to: until then the half-duplex rule
// ignores what B sends. `log` reads the program's log.
bool MessagesCross(std::vector<Link>& links, const std::function<std::string()>& log,
                   std::string& failure) {
    auto crosses = [&](Unit& from, Unit& to, const std::string& name) {
        bool ended = false;
        const std::size_t audio = Cross(from, to, 1000ms, 20s, ended);
        if (!ended || audio != 10) {
            failure += fmt::format("{}: {} audio datagrams of 10{}; ", name, audio,
                                   ended ? "" : ", no end packet");
            return false;
        }
        return true;
    };
    bool ok = true;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const std::string over = fmt::format("[Link {} JPS] Outgoing message is over", i + 1);
        const std::size_t sent = Count(log(), over);
        ok &= crosses(*links[i].a, *links[i].b, fmt::format("link {} A->B", i + 1));
        (void)Eventually([&] { return Count(log(), over) > sent; }, 5s);
        ok &= crosses(*links[i].b, *links[i].a, fmt::format("link {} B->A", i + 1));
    }
    return ok;
}

// ---- a unit that is talking when its connector connects -----------------------------------

// The last link's unit A talks for 15 s (150 datagrams) when the program starts, and again
// across a PUT /restart in the middle of a message: its connector must connect on the unit's
// audio, and each time at least 100 of the datagrams must reach unit B, in order.
constexpr std::size_t kTalkDatagrams = 150;

// Noise, so that every 2.5 ms frame of the message is one of its own.
Samples TalkNoise() {
    Samples s(kTalkDatagrams * kSamplesPerDatagram);
    std::uint32_t x = 4242;
    for (auto& v : s) {
        x = x * 1103515245u + 12345u;
        v = std::int16_t(int(x >> 16) - 32768);
    }
    return s;
}

// B is replaced by a unit whose keepalives come every 100 ms, so that B's connector is ready
// before A's first packet is due (a packet that finds its target not ready loses the rest of
// its message, whatever this check is about). Then A starts talking, half a second before the
// program starts.
bool StartTalkingBeforeTheProgram(Link& l) {
    UnitOptions bo;
    bo.port = l.bPort, bo.peerPort = l.bLocal, bo.keepalive = 100ms;
    l.b.reset();
    if (Unit::Start(bo, l.b)) return false;
    l.a->StartMessage(TalkNoise());
    std::this_thread::sleep_for(500ms);
    return true;
}

// Waits until A's message is out and B has had the end of it; how many of its audio datagrams
// reached B after B's first `before` datagrams, and whether their frames are the message's
// frames in the order sent.
std::size_t TalkCrossed(Link& l, std::size_t before, bool& inOrder) {
    l.a->WaitMessageSent();
    const auto sent = std::chrono::steady_clock::now();
    (void)l.b->WaitFor(
        [&](const std::vector<Datagram>& ds) {
            return ds.size() > before && ds.back().at > sent &&
                   ds.back().kind == Kind::HeaderOnly;
        },
        15s);
    const Samples noise = TalkNoise();
    const Samples coded = DecodeMuLaw(EncodeMuLaw(noise));
    constexpr std::size_t kFrame = 20;
    std::map<Samples, std::size_t> frameAt;
    for (std::size_t i = 0; i + kFrame <= coded.size(); i += kFrame) {
        frameAt.emplace(Samples(coded.begin() + i, coded.begin() + i + kFrame), i / kFrame);
    }
    const auto got = l.b->Received();
    std::size_t audio = 0, next = 0;
    inOrder = true;
    for (std::size_t i = before; i < got.size(); ++i) {
        if (got[i].kind != Kind::Audio) continue;
        ++audio;
        const Samples part = DecodeMuLaw(Payload(got[i].bytes));
        for (std::size_t f = 0; f + kFrame <= part.size(); f += kFrame) {
            auto it = frameAt.find(Samples(part.begin() + f, part.begin() + f + kFrame));
            inOrder &= it != frameAt.end() && it->second >= next;
            if (it != frameAt.end()) next = it->second + 1;
        }
    }
    return audio;
}

// The two checks on the last link: the message begun before the program started, then one cut
// by a restart. Counts the restart in `restarts` and `answered`.
void CheckTalkingUnit(Link& l, std::uint16_t port, std::size_t jpsLinks, KyltoLinks& kylto,
                      std::size_t connectors, std::size_t& restarts, std::size_t& answered,
                      Checks& check) {
    auto crossed = [&](std::size_t before, const std::string& when) {
        bool inOrder = false;
        const std::size_t audio = TalkCrossed(l, before, inOrder);
        check(audio >= 100 && audio <= kTalkDatagrams && inOrder,
              fmt::format("a unit talking {}: {} of its {} datagrams reach the other unit{}",
                          when, audio, kTalkDatagrams, inOrder ? ", in order" : ", OUT OF ORDER"));
    };
    crossed(0, "when the program starts");

    (void)Eventually([&] { return AllReady(port, connectors); }, 30s);
    const std::size_t before = l.b->Received().size();
    l.a->StartMessage(TalkNoise());
    (void)l.b->WaitFor(
        [&](const std::vector<Datagram>& ds) {
            return std::count_if(ds.begin() + std::ptrdiff_t(before), ds.end(),
                                 [](const Datagram& d) { return d.kind == Kind::Audio; }) > 0;
        },
        10s);
    ++restarts;
    auto answer = PutRestart(port, jpsLinks, kylto.count());
    answered += answer && answer->status == 200;
    kylto.Restarted();
    crossed(before, "across a restart");
    check(Eventually([&] { return AllReady(port, connectors); }, 60s),
          "every connector ready after the talking unit's restart");
}

// ---- the soak ------------------------------------------------------------------------------

// While every Channel API link carries radio messages (0.1 s each, every 2.2 s, for 9 s), so
// that its connector keeps opening streams and pausing after each, GET /status must answer
// within 1 s every time.
void CheckStatusStaysFast(KyltoLinks& kylto, std::uint16_t port, Checks& check) {
    const auto start = std::chrono::steady_clock::now(), end = start + 9s;
    std::jthread talker([&] {
        for (auto next = start; next < end; next += 2200ms) {
            std::this_thread::sleep_until(next);
            for (std::size_t i = 0; i < kylto.count(); ++i) kylto.RadioMessage(i, 100ms);
        }
    });
    Ms slowest{0};
    std::size_t polls = 0, unanswered = 0;
    while (std::chrono::steady_clock::now() < end) {
        const auto asked = std::chrono::steady_clock::now();
        unanswered += !GetStatus(port).has_value();
        slowest = std::max(slowest, Ms(std::chrono::steady_clock::now() - asked));
        ++polls;
        std::this_thread::sleep_for(100ms);
    }
    talker.join();
    check(unanswered == 0 && slowest < 1s,
          fmt::format("GET /status while the Channel API links carry messages: {} polls, {} "
                      "unanswered, the slowest in {:.0f} ms (bound 1000 ms)",
                      polls, unanswered, slowest.count()));
}

struct SoakOptions {
    int seconds = 60;
    std::size_t links = 3;
    std::size_t kyltoLinks = 1;
    unsigned seed = 1;
    bool keep = false;
    int longMessage = 20;  // seconds; 0 leaves the long message out
};

// The state of one simulated unit under the soak's faults.
struct UnitFaults {
    Unit* unit = nullptr;
    std::chrono::steady_clock::time_point awayUntil{}, silentUntil{}, busyUntil{};
    bool away = false, silent = false;
};

int Soak(const std::string& exe, const SoakOptions& opt) {
    TempDir dir;
    dir.keep = opt.keep;
    std::vector<Link> links;
    std::uint16_t httpPort = 0;
    KyltoLinks kylto(opt.kyltoLinks, opt.seed, std::chrono::seconds(opt.seconds));
    if (dir.path.empty() || !SetUp(dir.path, opt.links, links, httpPort, &kylto)) return 2;
    const std::size_t connectors = 2 * links.size() + kylto.connectors();
    if (!links.empty() && !StartTalkingBeforeTheProgram(links.back())) {
        std::cerr << "cannot start the simulated units\n";
        return 2;
    }

    Bridge bridge(exe, dir.path);
    if (bridge.pid() <= 0) {
        std::cerr << "cannot start " << exe << "\n";
        return 2;
    }
    const pid_t pid = bridge.pid();
    std::cout << fmt::format(
        "soak: {} JPS links, {} Channel API links, {} s, program {} (pid {}), folder {}\n",
        links.size(), kylto.count(), opt.seconds, exe, pid, dir.path.string());
    if (!Eventually([&] { return AllReady(httpPort, connectors); }, 60s)) {
        std::cerr << "the links did not connect within 60 s; log:\n" << bridge.log();
        return 1;
    }
    // The floods come first: the memory that they leave in the allocator's caches (and in a
    // sanitizer's quarantine) is then part of the baseline, and every fault after them, and the
    // end checks, show the links still carry voice.
    Checks check;
    std::size_t restarts = 0, restartsAnswered = 0;
    if (!links.empty()) {
        CheckTalkingUnit(links.back(), httpPort, links.size(), kylto, connectors, restarts,
                         restartsAnswered, check);
    }
    Floods(
        links.empty() ? nullptr : links.front().a.get(), kylto.FloodServer(),
        dir.path / "bridge.log", [pid] { return RssKiB(pid); }, check);
    PeerLoopFloods(
        kylto.FloodServer(), kylto.FloodRadio(), dir.path / "bridge.log",
        [pid] { return CpuSeconds(pid); }, check);
    // On new connections, past what the floods left to read.
    if (kylto.FloodServer() && kylto.FloodRadio() && kylto.Renew() &&
        Eventually([&] { return AllReady(httpPort, connectors); }, 60s)) {
        CheckOverlappingStreams(*kylto.FloodServer(), *kylto.FloodRadio(), check);
        CheckStalledStreamEnds(
            *kylto.FloodServer(),
            [&] {
                auto s = GetStatus(httpPort);
                return !s || s->receiving > 0;
            },
            dir.path / "bridge.log", check);
    }
    // The flooded stream left its connection a forwarding thread: new connections, as at
    // start-up, before the idle figures. They also end whatever of the floods the program had
    // still to read; the faults begin once the bursts of error lines that it opened are over.
    check((kylto.count() == 0 || kylto.Renew()) &&
              Eventually([&] { return AllReady(httpPort, connectors); }, 60s),
          "every connector ready after the floods, the Channel API ones on new connections");
    WaitOutFloodBursts(kylto.FloodServer(), std::chrono::steady_clock::now());

    // Idle: every link connected, no message, no HTTP request in progress.
    std::this_thread::sleep_for(3s);
    const std::size_t idleThreads = Threads(pid), idleFds = Fds(pid);
    std::cout << fmt::format("idle after start-up: {} threads, {} descriptors, RSS {} KiB\n",
                             idleThreads, idleFds, RssKiB(pid))
              << std::flush;

    // The status poller and the memory sampler.
    std::atomic<bool> polling{true}, quiet{false};  // quiet: no request for the moment
    std::atomic<std::size_t> polls{0}, pollsFailed{0};
    std::mutex seenMutex;
    std::map<std::string, std::size_t> errorsSeen;  // last_error descriptions in the status
    std::vector<std::size_t> rss;
    Ms slowestPoll{0};
    std::thread poller([&] {
        for (int tick = 0; polling; ++tick) {
            if (quiet) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            const auto asked = std::chrono::steady_clock::now();
            auto s = GetStatus(httpPort);
            const Ms took = std::chrono::steady_clock::now() - asked;
            ++polls;
            std::lock_guard lock(seenMutex);
            if (!s) {
                ++pollsFailed;
            } else {
                for (const std::string& e : s->lastErrors) ++errorsSeen[e];
            }
            if (s) slowestPoll = std::max(slowestPoll, took);
            if (tick % 2 == 0) rss.push_back(RssKiB(pid));
            std::this_thread::sleep_for(500ms);
        }
    });

    // The faults, in turn, one every second, each on a unit that is in its normal state.
    std::mt19937 random(opt.seed);
    std::vector<UnitFaults> units;
    for (Link& l : links) {
        units.push_back({l.a.get()});
        units.push_back({l.b.get()});
    }
    enum Fault { Message, NotJps, BadFormat, Oversized, Away, Silent, Restart, Both, Faults };
    const char* faultNames[] = {
        "message", "not a JPS packet", "unsupported format", "oversized", "away",
        "silent",  "restart",          "messages at once"};
    std::map<int, std::size_t> injected;
    // Every 30 s a unit falls silent for 23 s, and the program is restarted once the silence has
    // outlasted its 20 s read deadline (a restart would begin a new connection and deadline).
    // A restart is left out while a Channel API link waits out its 30 s logon time-out.
    const int order[] = {Message,   NotJps,  Away, Message, BadFormat, Both,    Message,
                         Oversized, Message, Away, NotJps,  Message,   Message, Oversized};
    auto faultAt = [&](std::size_t step) {
        if (step % 30 == 0) return int(Silent);
        if (step % 30 == 27) return int(Restart);
        return order[step % std::size(order)];
    };
    std::size_t restartsLeftOut = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(opt.seconds);
    kylto.Begin();
    for (std::size_t step = 0; std::chrono::steady_clock::now() < end; ++step) {
        const auto now = std::chrono::steady_clock::now();
        for (UnitFaults& u : units) {
            if (u.away && now >= u.awayUntil) {
                if (u.unit->ComeBack()) std::cerr << "a unit could not come back\n";
                u.away = false;
            }
            if (u.silent && now >= u.silentUntil) {
                u.unit->SetSilent(false);
                u.silent = false;
                ++injected[Silent];  // counted once it has outlasted the read deadline
            }
        }
        int fault = faultAt(step);
        if (fault == Restart && kylto.HoldsRestart()) {
            ++restartsLeftOut;
            fault = order[step % std::size(order)];
        }
        // A unit in its normal state, not sending.
        std::vector<std::size_t> free;
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (!units[i].away && !units[i].silent && now >= units[i].busyUntil) free.push_back(i);
        }
        if (fault == Restart) {
            ++restarts;
            auto answer = PutRestart(httpPort, links.size(), kylto.count());
            restartsAnswered += answer && answer->status == 200;
            ++injected[fault];
            kylto.Restarted();
        } else if (!free.empty()) {
            UnitFaults& u = units[free[random() % free.size()]];
            const std::size_t self = std::size_t(&u - units.data());
            UnitFaults& peer = units[self ^ 1];  // the other unit of the same link
            auto length = std::chrono::milliseconds(500 + random() % 2500);
            Bytes junk(100 + random() % 600);
            for (auto& b : junk) b = std::uint8_t(random());
            switch (fault) {
                case Message:
                    u.unit->StartMessage(Tone(300 + random() % 900, length));
                    u.busyUntil = now + length + 1s;
                    break;
                case Both:
                    u.unit->StartMessage(Tone(500, length));
                    u.busyUntil = now + length + 1s;
                    if (!peer.away && !peer.silent && now >= peer.busyUntil) {
                        peer.unit->StartMessage(Tone(700, length));
                        peer.busyUntil = u.busyUntil;
                    }
                    break;
                case NotJps:
                    u.unit->SendRaw(junk);
                    break;
                case BadFormat: {
                    Bytes bad = AudioDatagram(0, Tone(400, 100ms));
                    bad[1] = 9;  // an unknown vocoder
                    u.unit->SendRaw(bad);
                    break;
                }
                case Oversized:
                    u.unit->SendRaw(Bytes(kDatagramLen + 200 + random() % 1000, 0x55));
                    break;
                case Away:
                    u.unit->GoAway();
                    u.away = true;
                    u.awayUntil = now + std::chrono::milliseconds(3000 + random() % 5000);
                    break;
                case Silent:
                    // Beyond the program's 20 s read deadline.
                    u.unit->SetSilent(true);
                    u.silent = true;
                    u.silentUntil = now + 23s;
                    break;
            }
            if (fault != Silent) ++injected[fault];
        }
        // A second to the next step; the Channel API side acts in between.
        for (const auto next = std::chrono::steady_clock::now() + 1s;
             std::chrono::steady_clock::now() < next;) {
            kylto.Poll(step);
            std::this_thread::sleep_for(100ms);
        }
        if (!bridge.alive()) break;
    }

    // Every unit and server back to normal, then the links must settle and carry voice both
    // ways. A link that waits out a refused logon needs one more restart.
    std::cout << "faults over; every unit and server back\n" << std::flush;
    for (UnitFaults& u : units) {
        if (u.away && u.unit->ComeBack()) std::cerr << "a unit could not come back\n";
        if (u.silent) u.unit->SetSilent(false);
        u.unit->WaitMessageSent();
    }
    if (kylto.Finish() && bridge.alive()) {
        ++restarts;
        auto answer = PutRestart(httpPort, links.size(), kylto.count());
        restartsAnswered += answer && answer->status == 200;
        ++injected[Restart];
        kylto.Restarted();
    }
    check(bridge.alive(), "the program is running");
    const bool ready = AllReadyAndSettled(httpPort, connectors, 90s);
    check(ready, fmt::format("every connector ready again ({} of them)", connectors));
    // What failed is known only once the messages have crossed.
    std::string lost;
    const bool crossed = ready && MessagesCross(
                                      links, [&] { return bridge.log(); }, lost);
    check(crossed, "every JPS link carries a message each way after the faults, whole " + lost);
    // A Channel API connection keeps its forwarding thread once a stream came in on it: the
    // connectors take new connections, as at start-up, before threads are counted (meanwhile
    // the long message crosses).
    std::future<bool> renewed;
    if (ready && kylto.count() > 0) {
        kylto.CheckMessages(check);
        CheckStatusStaysFast(kylto, httpPort, check);
        // Counted with no status request in progress (each has a thread and a socket; one
        // waits out the connector's 2 s pause after the radio's message).
        quiet = true;
        std::this_thread::sleep_for(3s);
        std::cout << fmt::format(
            "  info  threads {}, descriptors {} (idle {}, {}) with the connections the final "
            "messages crossed\n",
            Threads(pid), Fds(pid), idleThreads, idleFds);
        quiet = false;
        renewed = std::async(std::launch::async, [&] { return kylto.Renew(); });
    }
    if (ready && opt.longMessage > 0 && !links.empty()) {
        // Longer than the connectors' jitter buffer (10 datagrams): the send path then runs with
        // its buffer full, where the drop rule can take audio.
        bool ended = false;
        const std::size_t audio =
            Cross(*links[0].a, *links[0].b, std::chrono::seconds(opt.longMessage), 30s, ended);
        const std::size_t expected = std::size_t(opt.longMessage) * 10;
        check(audio == expected, fmt::format("a {} s message crosses link 1 whole: {} of {} "
                                             "audio datagrams",
                                             opt.longMessage, audio, expected));
    }
    if (renewed.valid()) {
        check(renewed.get() && Eventually([&] { return AllReady(httpPort, connectors); }, 30s),
              "every Channel API connector connected and logged on again after a drop");
    }
    polling = false;
    poller.join();

    // Threads and descriptors back at the idle count; a play-out may still be ending.
    std::size_t threads = 0, fds = 0;
    Eventually(
        [&] {
            threads = Threads(pid), fds = Fds(pid);
            return threads == idleThreads && fds == idleFds;
        },
        30s);
    check(threads == idleThreads, fmt::format("threads {} (idle {})", threads, idleThreads));
    check(fds == idleFds, fmt::format("descriptors {} (idle {})", fds, idleFds));

    // Memory: after a warm-up of the first quarter of the samples, RSS grows at most
    // max(32 MiB, 50 % of the warm-up peak).
    std::size_t first = rss.empty() ? 0 : rss.front(), last = rss.empty() ? 0 : rss.back();
    std::size_t peak = rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end());
    const std::size_t warm = std::max<std::size_t>(1, rss.size() / 4);
    const std::size_t warmPeak =
        rss.empty() ? 0 : *std::max_element(rss.begin(), rss.begin() + std::min(warm, rss.size()));
    const std::size_t bound = std::max<std::size_t>(32 * 1024, warmPeak / 2);
    check(!rss.empty() && peak <= warmPeak + bound,
          fmt::format("RSS flat: first {} KiB, warm-up peak {} KiB, last {} KiB, max {} KiB "
                      "(bound: warm-up peak + {} KiB; {} samples)",
                      first, warmPeak, last, peak, bound, rss.size()));

    // After the memory and thread figures: the memory that a few hundred connection threads
    // leave in the allocator's caches (a sanitizer's above all) would read as growth.
    CheckStatusUnderAttack(
        httpPort,
        [httpPort] {
            const auto answer = Http(httpPort, "GET", "/status", 5s);
            return answer && answer->status == 200;
        },
        check);
    check(restartsAnswered == restarts,
          fmt::format("restarts answered: {} of {}", restartsAnswered, restarts));
    check(GetStatus(httpPort).has_value(), "the program still answers /status");
    std::cout << fmt::format(
        "  info  status polls: {}, unanswered {} (during restarts), the slowest answered in {:.0f} "
        "ms; restarts left out for a logon time-out: {}\n",
        polls.load(), pollsFailed.load(), slowestPoll.count(), restartsLeftOut);

    // The failures in the log, and the status, for every fault injected.
    const std::string log = bridge.log();
    auto logged = [&](int fault, std::size_t n, const std::string& what) {
        if (injected[fault] == 0) {
            std::cout << fmt::format("  skip  {} (not injected)\n", what);
            return;
        }
        check(n > 0, fmt::format("{} x{} for {} x{}", what, n, faultNames[fault], injected[fault]));
    };
    logged(NotJps, Count(log, "Error on received packet: Not a JPS packet"),
           "log \"Error on received packet: Not a JPS packet\"");
    logged(BadFormat, Count(log, "Error on received packet: Audio format is not supported"),
           "log \"Error on received packet: Audio format is not supported\"");
    logged(Oversized, CountLines(log, {"Closing connection:", "longer than the buffer"}),
           "log \"Closing connection: ...longer than the buffer...\"");
    logged(Silent, CountLines(log, {"Closing connection:", "timed out"}),
           "log \"Closing connection: ...timed out\"");
    // The first read or write after a unit went away meets the host's refusal.
    logged(Away, CountLines(log, {"refused"}), "log of a refused read or write");
    {
        std::lock_guard lock(seenMutex);
        logged(Away, errorsSeen["Remote client is offline"],
               "status last_error \"Remote client is offline\"");
    }
    logged(Message, Count(log, "Incoming message started"), "log \"Incoming message started\"");
    logged(Message, Count(log, "Outgoing message is over"), "log \"Outgoing message is over\"");
    const std::size_t runs = Count(log, "Bridge service is running");
    check(runs == restarts + 1,
          fmt::format("log \"Bridge service is running\" x{}: start-up and {} restart(s)", runs,
                      restarts));
    const std::size_t halfDuplex = Count(log, "Ignored incoming message. Outgoing is sending") +
                                   Count(log, "Ignored outgoing message. Incoming is receiving") +
                                   Count(log, "Previous message is still");
    std::cout << fmt::format("  info  half-duplex and previous-message refusals logged: {}\n",
                             halfDuplex);
    kylto.CheckLog(log, check);

    // The end: a clean stop, and nothing from a sanitizer.
    const int status = bridge.Stop();
    check(status == 0, fmt::format("the program ends on SIGTERM with status {}", status));
    const std::string err = bridge.err();
    const bool sanitizer = err.find("Sanitizer") != std::string::npos ||
                           err.find("runtime error:") != std::string::npos;
    check(!sanitizer, "no sanitizer report in the program's standard error");
    if (sanitizer) std::cout << err.substr(0, 20000) << "\n";

    std::cout << "faults injected:";
    for (auto [fault, n] : injected) std::cout << fmt::format(" {} x{};", faultNames[fault], n);
    if (kylto.count() > 0) std::cout << "\nChannel API faults injected:" << kylto.Injected();
    std::cout << fmt::format("\nsoak {}: {} check(s) failed\n", check.failed ? "FAILED" : "passed",
                             check.failed);
    if (check.failed) {
        dir.keep = true;
        std::cout << "log and output kept in " << dir.path.string() << "\n";
    }
    return check.failed ? 1 : 0;
}

// ---- the benchmarks ------------------------------------------------------------------------

// The simulated units of `links` in workers of kLinksPerWorker links each, all ready within
// 30 s; false with `error` when a worker fails.
bool StartWorkers(const std::vector<Link>& links, std::vector<std::unique_ptr<UnitWorker>>& workers,
                  std::string& error) {
    for (std::size_t i = 0; i < links.size(); i += kLinksPerWorker) {
        std::vector<LinkPorts> ports(
            links.begin() + std::ptrdiff_t(i),
            links.begin() + std::ptrdiff_t(std::min(links.size(), i + kLinksPerWorker)));
        workers.push_back(UnitWorker::Launch(ports, error));
        if (!workers.back()) return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    return std::all_of(workers.begin(), workers.end(),
                       [&](auto& w) { return w->WaitReady(deadline, error); });
}

// Busy radios: the unit of every link of `kylto` sends a 0.1 s message every 2.2 s, each at a
// phase of its own, so that the Channel API connectors keep opening streams, sending and pausing
// after each message; from construction until destruction.
class BusyRadios {
  public:
    static constexpr std::chrono::milliseconds kEvery = 2200ms, kLength = 100ms;

    BusyRadios(KyltoLinks& kylto, unsigned seed)
        : thread_([this, &kylto, seed](std::stop_token stop) {
              const std::size_t n = kylto.count();
              std::mt19937 random{seed};
              std::vector<Clock::time_point> due(n);
              const auto start = Clock::now();
              for (auto& d : due) d = start + std::chrono::milliseconds(random() % kEvery.count());
              while (!stop.stop_requested()) {
                  const auto now = Clock::now();
                  for (std::size_t i = 0; i < n; ++i) {
                      if (now < due[i]) continue;
                      kylto.RadioMessage(i, kLength);
                      due[i] += kEvery;
                  }
                  std::this_thread::sleep_for(10ms);
              }
          }) {}

  private:
    std::jthread thread_;
};

// GET /status latency on `n` busy mixed links: links of a JPS unit and a Channel API connector,
// each unit sending a 0.1 s message every 2.2 s at a phase of its own, so that the Channel API
// connectors keep opening streams, sending and pausing after each message. Three pollers ask
// for the status at once, each every 200 ms, for 20 s; an answer that does not come within 40 s
// counts as unanswered. Prints one row: p50, p99 and max in ms, the answers and the unanswered.
bool StatusLatencyRow(const std::string& exe, std::size_t n) {
    constexpr std::chrono::milliseconds kRun = 20s;
    constexpr int kPollers = 3;
    TempDir dir;
    std::vector<Link> none;
    std::uint16_t port = 0;
    KyltoLinks kylto(n, 7, 60s);
    if (dir.path.empty() || !SetUp(dir.path, 0, none, port, &kylto)) return false;
    Bridge bridge(exe, dir.path);
    if (!Eventually([&] { return AllReady(port, kylto.connectors()); }, 120s, 500ms)) {
        std::cout << fmt::format("{:>6} the links did not all connect within 120 s\n", n);
        return false;
    }
    std::optional<BusyRadios> talker(std::in_place, kylto, static_cast<unsigned>(n));
    std::this_thread::sleep_for(3s);  // every link has begun to talk
    const std::size_t before = Count(bridge.log(), "Outgoing message is over");
    std::mutex mutex;
    std::vector<double> latencies;
    std::size_t unanswered = 0;
    {
        std::vector<std::jthread> pollers;
        const auto end = Clock::now() + kRun;
        for (int p = 0; p < kPollers; ++p) {
            pollers.emplace_back([&] {
                while (Clock::now() < end) {
                    const auto asked = Clock::now();
                    const auto answer = Http(port, "GET", "/status", 40s);
                    const double took = Ms(Clock::now() - asked).count();
                    std::lock_guard lock(mutex);
                    if (answer && answer->status == 200) {
                        latencies.push_back(took);
                    } else {
                        ++unanswered;
                    }
                    std::this_thread::sleep_for(200ms);
                }
            });
        }
    }
    talker.reset();
    const std::size_t messages = Count(bridge.log(), "Outgoing message is over") - before;
    std::cout << fmt::format("{:>6} {:>9.1f} {:>9.1f} {:>9.1f} {:>8} {:>10} {:>10}\n", n,
                             Quantile(latencies, 0.5), Quantile(latencies, 0.99),
                             latencies.empty()
                                 ? 0.0
                                 : *std::max_element(latencies.begin(), latencies.end()),
                             latencies.size(), unanswered, messages)
              << std::flush;
    return true;
}

// The status latency rows at 12, 64 and 256 busy mixed links (those up to `maxLinks`).
void StatusLatency(const std::string& exe, std::size_t maxLinks) {
    std::cout << fmt::format(
        "status: GET /status on busy mixed links (a radio message of 0.1 s every 2.2 s per link), "
        "3 pollers every 200 ms for 20 s\n{:>6} {:>9} {:>9} {:>9} {:>8} {:>10} {:>10}\n",
        "links", "p50 ms", "p99 ms", "max ms", "answers", "unanswered", "messages");
    for (std::size_t n : {12, 64, 256}) {
        if (n <= maxLinks && !StatusLatencyRow(exe, n)) break;
    }
}

// The stop of `n` busy mixed links (as in the status rows): PUT /restart, then SIGTERM to the
// program run as under systemd. Prints one row: the seconds until the restart was answered,
// until every connector was ready again, and from SIGTERM until the program had exited; the
// program's threads before the stop and the most seen during either stop; the slowest GET
// /status asked during the restart (one every 100 ms, up to 2 s before its answer) and those
// unanswered; whether both stops fit in systemd's stop time-out. Either stop is given twice
// that time-out before it counts as failed.
bool StopRow(const std::string& exe, std::size_t n) {
    constexpr std::chrono::seconds kTimeoutStopSec = 90s, kLimit = 2 * kTimeoutStopSec;
    TempDir dir;
    std::vector<Link> none;
    std::uint16_t port = 0;
    KyltoLinks kylto(n, 11, 60s);
    if (dir.path.empty() || !SetUp(dir.path, 0, none, port, &kylto)) return false;
    Bridge bridge(exe, dir.path, true);
    const auto ready = [&] { return AllReady(port, kylto.connectors()); };
    if (!Eventually(ready, 300s, 500ms)) {
        std::cout << fmt::format("{:>6} the links did not all connect within 300 s\n", n);
        return false;
    }
    BusyRadios talker(kylto, static_cast<unsigned>(n));
    std::this_thread::sleep_for(3s);  // every link has begun to talk

    // The most threads of the program while `during` runs, sampled every 20 ms.
    auto peakThreads = [&](const std::function<void()>& during) {
        std::atomic<std::size_t> peak{Threads(bridge.pid())};
        std::atomic<bool> done{false};
        std::jthread sampler([&] {
            while (!done) {
                peak = std::max(peak.load(), Threads(bridge.pid()));
                std::this_thread::sleep_for(20ms);
            }
        });
        during();
        done = true;
        return peak.load();
    };

    const std::size_t threads = Threads(bridge.pid());
    auto t0 = Clock::now();
    std::optional<HttpAnswer> answer;
    // While the restart is under way, GET /status every 100 ms. The answer to the restart goes
    // out once the stop has ended, and the status server then shuts down; the answer arrives
    // with the end of its connection, after the shutdown's 1 s of grace. So only the requests
    // asked more than 2 s before it arrived count.
    struct Asked {
        Clock::time_point at;
        bool answered;
        double ms;
    };
    std::vector<Asked> asked;
    std::atomic<bool> restarting{true};
    std::jthread poller([&] {
        while (restarting) {
            const auto at = Clock::now();
            const auto status = Http(port, "GET", "/status", kLimit);
            asked.push_back({at, status && status->status == 200, Ms(Clock::now() - at).count()});
            std::this_thread::sleep_for(100ms);
        }
    });
    const std::size_t restartPeak =
        peakThreads([&] { answer = Http(port, "PUT", "/restart", kLimit); });
    const auto answeredAt = Clock::now();
    const double answered = Ms(answeredAt - t0).count() / 1000.0;
    restarting = false;
    poller.join();
    double slowestStatus = 0;
    std::size_t statusUnanswered = 0;
    for (const Asked& a : asked) {
        if (a.at + 2s > answeredAt) continue;
        statusUnanswered += !a.answered;
        slowestStatus = std::max(slowestStatus, a.ms);
    }
    if (!answer || answer->status != 200) {
        std::cout << fmt::format("{:>6} the restart was not answered within {} s\n", n,
                                 kLimit.count());
        return false;
    }
    const bool back = Eventually(ready, kLimit, 100ms);
    const double allReady = Ms(Clock::now() - t0).count() / 1000.0;
    if (!back) {
        std::cout << fmt::format("{:>6} the links did not all come back within {} s\n", n,
                                 kLimit.count());
        return false;
    }
    std::this_thread::sleep_for(3s);  // talking again
    t0 = Clock::now();
    int status = 0;
    const std::size_t stopPeak = peakThreads([&] { status = bridge.Stop(kLimit); });
    const double stopped = Ms(Clock::now() - t0).count() / 1000.0;
    const bool within = answered < double(kTimeoutStopSec.count()) &&
                        stopped < double(kTimeoutStopSec.count()) && status == 0;
    std::cout << fmt::format(
                     "{:>6} {:>10.1f} {:>10.1f} {:>10.1f} {:>8} {:>8} {:>10.0f} {:>10} {:>7}\n", n,
                     answered, allReady, stopped, threads, std::max(restartPeak, stopPeak),
                     slowestStatus, statusUnanswered,
                     status != 0 ? fmt::format("exit {}", status) : (within ? "yes" : "no"))
              << std::flush;
    return true;
}

// The stop rows at 64, 256 and 1024 busy mixed links (those up to `maxLinks`).
void StopTimes(const std::string& exe, std::size_t maxLinks) {
    std::cout << fmt::format(
        "stop: busy mixed links (a radio message of 0.1 s every 2.2 s per link); PUT /restart, "
        "then SIGTERM as from systemd (TimeoutStopSec 90 s)\n"
        "{:>6} {:>10} {:>10} {:>10} {:>8} {:>8} {:>10} {:>10} {:>7}\n",
        "links", "answer s", "ready s", "stop s", "threads", "peak", "status ms", "unanswered",
        "in 90s");
    for (std::size_t n : {64, 256, 1024}) {
        if (n <= maxLinks && !StopRow(exe, n)) break;
    }
}

// The status server under attack from other addresses of this machine, on `n` busy mixed links
// (as the status rows): each mode with 128 and 256 connections, from one address and from 199,
// the machine's own operator asking every 250 ms for 3 s; then during a PUT /restart.
int BenchAttack(const std::string& exe, std::size_t n) {
    TempDir dir;
    std::vector<Link> none;
    std::uint16_t port = 0;
    KyltoLinks kylto(n, 7, 600s);
    if (dir.path.empty() || !SetUp(dir.path, 0, none, port, &kylto)) return 2;
    Bridge bridge(exe, dir.path);
    if (!Eventually([&] { return AllReady(port, kylto.connectors()); }, 120s, 500ms)) {
        std::cout << fmt::format("the {} links did not all connect within 120 s\n", n);
        return 1;
    }
    BusyRadios talker(kylto, static_cast<unsigned>(n));
    std::this_thread::sleep_for(3s);  // every link has begun to talk
    const StatusProbe probe = [port] {
        const auto answer = Http(port, "GET", "/status", 5s);
        return answer && answer->status == 200;
    };
    std::cout << fmt::format(
        "attack: GET /status from 127.0.0.1 every 250 ms for 3 s while other addresses attack; "
        "{} busy mixed links\n",
        n);
    PrintAttackHeader();
    for (tests::AttackMode mode :
         {tests::AttackMode::Idle, tests::AttackMode::Slowloris, tests::AttackMode::NeverReading,
          tests::AttackMode::BackToBack, tests::AttackMode::SendReset,
          tests::AttackMode::ConnectClose, tests::AttackMode::HalfRequest}) {
        for (int connections : {128, 256}) {
            for (int addresses : {1, 199}) {
                PrintAttackRow(
                    "", mode, connections, addresses,
                    ProbeUnderAttack(port, mode, connections, addresses, 3s, 250ms, probe));
            }
        }
    }
    // During a restart: the attack runs from before the PUT /restart, other loopback addresses
    // ask for restarts too once it is under way, and the probes run until its answer.
    for (tests::AttackMode mode : {tests::AttackMode::SendReset, tests::AttackMode::Idle}) {
        ProbeFigures during;
        std::vector<std::jthread> restarters;
        {
            tests::HttpAttack attack(port, mode, 256, 199);
            Eventually([&] { return attack.connects() >= 256; }, 10s, 10ms);
            const auto t0 = Clock::now();
            auto restart = std::async(std::launch::async,
                                      [port] { return Http(port, "PUT", "/restart", 300s); });
            std::this_thread::sleep_for(200ms);
            for (int i = 0; i < 64; ++i) {
                restarters.emplace_back([port, i] {
                    tests::httpRequest("127.0.0.1", port, "PUT", "/restart",
                                       fmt::format("127.0.0.{}", 2 + i), "", 300s);
                });
            }
            while (restart.wait_for(250ms) != std::future_status::ready) during.Probe(probe);
            const auto answer = restart.get();
            std::cout << fmt::format("restart answered: {}, in {:.0f} ms\n",
                                     answer && answer->status == 200 ? "yes" : "NO",
                                     Ms(Clock::now() - t0).count());
        }
        restarters.clear();
        PrintAttackRow("restart", mode, 256, 199, during);
        if (!Eventually([&] { return AllReady(port, kylto.connectors()); }, 120s, 500ms)) {
            std::cout << "the links did not come back within 120 s\n";
            return 1;
        }
    }
    return 0;
}

// Raises the number of links, each carrying one continuous message, up to --max-links, and names
// where the pacing breaks and where it collapses. The units live in worker processes
// (unit_workers.h), so that this process measures the program and little else.
int BenchScale(const std::string& exe, std::size_t maxLinks) {
    // ms: |interval - 100 ms| at the 99th percentile. Lost datagrams are shown, not judged: a
    // single link loses some already (see the long-message check of the soak). The machine's own
    // timer lateness on a 100 ms grid, measured during the same message, is shown beside it.
    constexpr double kP99Bound = 20.0, kCollapse = 100.0;
    const auto length = 20s;
    // Start-up: every connector's first connection and the probe of its unit, all at once; 1024
    // links (2048 connectors) were all ready in under 4 s on a loaded machine of 8 cores, well
    // within the bound. The status lists every connector, so it is polled only twice a second,
    // not to load the program it measures.
    const std::chrono::seconds startBound = 60s;
    const std::chrono::milliseconds pollEvery = 500ms;
    std::cout << fmt::format(
        "scale: links of two JPS connectors, each carrying a {} s message; pacing breaks when "
        "the p99 of |interval - 100 ms| exceeds {} ms\n"
        "{:>6} {:>8} {:>10} {:>10} {:>9} {:>9} {:>9} {:>8} {:>10} {:>10} {:>10} {:>10}\n",
        length.count(), kP99Bound, "links", "threads", "RSS KiB", "CPU %", "p50 ms", "p99 ms",
        "max ms", "lost", "thr/link", "KiB/link", "timer p99", "CPU/link");
    std::size_t baseThreads = 0, baseRss = 0;
    {
        // The program with no link: the base the per-link figures are counted from.
        TempDir dir;
        std::vector<Link> none;
        std::uint16_t port;
        SetUp(dir.path, 0, none, port);
        Bridge bridge(exe, dir.path);
        Eventually([&] { return GetStatus(port).has_value(); }, 30s);
        std::this_thread::sleep_for(1s);
        baseThreads = Threads(bridge.pid()), baseRss = RssKiB(bridge.pid());
        std::cout << fmt::format("{:>6} {:>8} {:>10}\n", 0, baseThreads, baseRss);
    }
    // Every count up to --max-links is measured, past a collapse too: the CPU per link at the
    // largest count is what a change to the program is judged by.
    int broke = 0, collapsed = 0;
    bool lastCollapsed = false;
    std::map<std::size_t, double> cpuPerLink;
    double startUp = 0;
    for (std::size_t n = 1; n <= maxLinks; n *= 2) {
        TempDir dir;
        std::vector<Link> links;
        std::uint16_t port;
        if (!SetUp(dir.path, n, links, port, nullptr, false)) return 2;
        std::vector<std::unique_ptr<UnitWorker>> workers;
        std::string error;
        if (!StartWorkers(links, workers, error)) {
            std::cout << fmt::format("{:>6} {}\n", n, error);
            return 2;
        }
        const auto started = std::chrono::steady_clock::now();
        Bridge bridge(exe, dir.path);
        if (!Eventually([&] { return AllReady(port, 2 * n); }, startBound, pollEvery)) {
            std::cout << fmt::format("{:>6} the links did not all connect within {} s\n", n,
                                     startBound.count());
            break;
        }
        startUp = Ms(std::chrono::steady_clock::now() - started).count() / 1000.0;
        const auto go = std::chrono::steady_clock::now();
        for (auto& w : workers) {
            if (!w->Go(length, error)) {
                std::cout << fmt::format("{:>6} {}\n", n, error);
                return 2;
            }
        }
        std::vector<double> lateness;
        std::jthread timer([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int k = 1; k <= int((length - 2s) / kPeriod); ++k) {
                const auto due = start + k * kPeriod;
                std::this_thread::sleep_until(due);
                lateness.push_back(Ms(std::chrono::steady_clock::now() - due).count());
            }
        });
        std::this_thread::sleep_for(2s);
        const double cpu0 = CpuSeconds(bridge.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(length - 6s);
        const double cpu = (CpuSeconds(bridge.pid()) - cpu0) /
                           Ms(std::chrono::steady_clock::now() - t0).count() * 1000.0 * 100.0;
        const std::size_t threads = Threads(bridge.pid()), rss = RssKiB(bridge.pid());
        // The workers wait 15 s for the end packets after the message; 10 s more for a loaded
        // machine.
        std::vector<std::vector<Clock::time_point>> arrivals;
        for (auto& w : workers) {
            if (!w->Arrivals(go + length + 25s, arrivals, error)) {
                std::cout << fmt::format("{:>6} {}\n", n, error);
                return 2;
            }
        }
        timer.join();
        std::vector<double> deviation;
        std::size_t lost = 0;
        double maxDev = 0;
        const std::size_t expected = std::size_t(length / kPeriod);
        for (const std::vector<Clock::time_point>& at : arrivals) {
            lost += expected > at.size() ? expected - at.size() : 0;
            for (std::size_t k = 1; k < at.size(); ++k) {
                deviation.push_back(std::abs(Ms(at[k] - at[k - 1]).count() - 100.0));
                maxDev = std::max(maxDev, deviation.back());
            }
        }
        const double p99 = Quantile(deviation, 0.99);
        cpuPerLink[n] = cpu / double(n);
        std::cout << fmt::format(
                         "{:>6} {:>8} {:>10} {:>9.1f} {:>9.2f} {:>9.2f} {:>9.2f} {:>8} {:>10.2f} "
                         "{:>10.0f} {:>10.2f} {:>10.3f}\n",
                         n, threads, rss, cpu, Quantile(deviation, 0.5), p99, maxDev, lost,
                         double(threads - baseThreads) / double(n),
                         double(rss) > double(baseRss) ? double(rss - baseRss) / double(n) : 0.0,
                         Quantile(lateness, 0.99), cpuPerLink[n])
                  << std::flush;
        if (p99 > kP99Bound && !broke) broke = int(n);
        if (p99 > kCollapse && !collapsed) collapsed = int(n);
        lastCollapsed = p99 > kCollapse;
    }
    const std::size_t largest = cpuPerLink.empty() ? 0 : cpuPerLink.rbegin()->first;
    std::cout << (broke ? fmt::format("pacing broke at {} links\n", broke)
                        : fmt::format("pacing held up to {} links\n", largest));
    if (collapsed) {
        std::cout << fmt::format("pacing collapsed (p99 past {} ms) at {} links\n", kCollapse,
                                 collapsed);
    }
    if (!cpuPerLink.empty()) {
        std::cout << fmt::format("start-up of {} links: all {} connectors ready in {:.1f} s\n",
                                 largest, 2 * largest, startUp);
        if (largest > 64 && cpuPerLink.contains(64) && cpuPerLink[64] > 0) {
            std::cout << fmt::format("CPU per link at {} links is {:.2f}x that at 64 links{}\n",
                                     largest, cpuPerLink[largest] / cpuPerLink[64],
                                     lastCollapsed ? " (its pacing collapsed)" : "");
        }
    }
    StatusLatency(exe, maxLinks);
    StopTimes(exe, maxLinks);
    return 0;
}

// PUT /restart, then the time until every connector is ready again; median of several.
int BenchRestart(const std::string& exe, std::size_t count, int restarts) {
    TempDir dir;
    std::vector<Link> links;
    std::uint16_t port;
    if (!SetUp(dir.path, count, links, port)) return 2;
    Bridge bridge(exe, dir.path);
    const std::size_t connectors = 2 * count;
    if (!Eventually([&] { return AllReady(port, connectors); }, 60s)) {
        std::cerr << "the links did not connect\n";
        return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < restarts; ++i) {
        std::this_thread::sleep_for(1s);
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = PutRestart(port, count, 0);
        if (!answer || answer->status != 200) {
            std::cerr << "restart not answered\n";
            return 1;
        }
        // The old links first go (a connector not ready, or no answer while the service turns
        // over), then the new ones all connect.
        Eventually([&] { return !AllReady(port, connectors); }, 5s);
        if (!Eventually([&] { return AllReady(port, connectors); }, 60s)) {
            std::cerr << "the links did not come back within 60 s\n";
            return 1;
        }
        times.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
        std::cout << fmt::format("restart {}: {:.0f} ms\n", i + 1, times.back()) << std::flush;
    }
    std::cout << fmt::format(
        "restart of {} links ({} connectors): median {:.0f} ms, min {:.0f}, "
        "max {:.0f} (status polled every 50 ms)\n",
        count, connectors, Quantile(times, 0.5), *std::min_element(times.begin(), times.end()),
        *std::max_element(times.begin(), times.end()));
    return 0;
}

constexpr const char* kUsage = R"(Usage:
  soak [--seconds N] [--links N] [--kylto-links N] [--long-message S] [--seed N] [--keep]
       [--exe PATH]
  soak --bench scale [--max-links N] [--exe PATH]
  soak --bench restart [--links N] [--restarts N] [--exe PATH]
  soak --bench status [--max-links N] [--exe PATH]
  soak --bench stop [--max-links N] [--exe PATH]
  soak --bench attack [--links N] [--exe PATH]

Runs the program (default: the durovoviriv built beside this tool) with links of two JPS
connectors between simulated units on loopback, and for the soak also links of a JPS connector
and a Channel API connector, each between a simulated unit and a simulated Channel API server.

The soak (default 60 s, 3 JPS links, 1 Channel API link: --kylto-links, 0 for none) first floods
the program from a unit and a server as fast as they can (malformed datagrams, huge and looping
server errors, undecodable audio) and checks that each flood adds little to the log and that the
suppressed lines are counted there. It then sends voice messages both ways while units go away and come back, fall silent past the read deadline, and
send malformed and oversized datagrams; while the Channel API servers drop the connection as
messages cross, send malformed messages, one over 1 MiB, server errors and the channel going
offline, never answer an opening, stop reading mid-stream (frozen and pinging, or vanished;
the link must come back and carry a message each way), refuse a logon (only where a restart
follows to end the connector's 5-minute back-off) and, in runs long enough for it, leave a
logon unanswered past its 30 s deadline; and while the program is restarted over HTTP (PUT /restart) and its status
polled. It then checks that every link carries a message each way, whole (from the radio to
the talk group: one stream numbered without a gap, decodable, the same waveform), that threads
and descriptors are back at the idle count after start-up, that RSS stayed flat, that every
restart was answered, that the log shows each failure injected, and that no sanitizer
reported; exits 1 when a check fails. After the faults, JPS link 1 also carries one message of
S seconds (default 20; 0: none), longer than the jitter buffer, which must arrive whole.

  --bench scale     doubles the links (1, 2, 4, ... up to --max-links, default 1024), each
                    carrying a 20 s message, and prints threads, memory and CPU per link and
                    the pacing at B beside the machine's own timer lateness; names the count
                    where the p99 of |interval - 100 ms| passes 20 ms, and where it passes 100 ms;
                    ends with CPU per link at the largest count against 64 links. The units
                    run in worker processes of their own, 64 links each. Then the status
                    rows (as --bench status) and the stop rows (as --bench stop).
  --bench status    GET /status latency (p50, p99, max) at 12, 64 and 256 busy mixed links
                    (up to --max-links): links of a unit and a Channel API server, each unit
                    sending a 0.1 s message every 2.2 s, with 3 pollers at once.
  --bench restart   times PUT /restart until every connector is ready again (default 4 links,
                    5 restarts; median).
  --bench stop      at 64, 256 and 1024 busy mixed links (up to --max-links; as --bench
                    status) times PUT /restart until answered and until every connector is
                    ready again, then SIGTERM to the program run as under systemd until it has
                    exited, against systemd's stop time-out of 90 s.
  --bench attack    GET /status from 127.0.0.1 every 250 ms while 128 or 256 connections from
                    127.0.0.2 or from 127.0.0.2-200 attack the status server (idle, slowloris,
                    never reading, GETs back to back, connect-send-reset, connect-close, half
                    request), on --links busy mixed links (default 64); then during a PUT
                    /restart with 64 more restarts from other loopback addresses.
)";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == kUnitWorkerFlag) {
        return RunUnitWorker(pid_t(std::strtol(argv[2], nullptr, 10)));
    }
    std::string exe = DUROVOVIRIV_EXE, bench;
    SoakOptions soak;
    std::size_t links = 0, maxLinks = 1024;
    long kyltoLinks = -1;
    int restarts = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool value = i + 1 < argc;
        auto number = [&] { return std::strtol(argv[++i], nullptr, 10); };
        if (flag == "--seconds" && value) {
            soak.seconds = int(number());
        } else if (flag == "--links" && value) {
            links = std::size_t(number());
        } else if (flag == "--kylto-links" && value) {
            kyltoLinks = number();
        } else if (flag == "--seed" && value) {
            soak.seed = unsigned(number());
        } else if (flag == "--long-message" && value) {
            soak.longMessage = int(number());
        } else if (flag == "--keep") {
            soak.keep = true;
        } else if (flag == "--exe" && value) {
            exe = argv[++i];
        } else if (flag == "--bench" && value) {
            bench = argv[++i];
        } else if (flag == "--max-links" && value) {
            maxLinks = std::size_t(number());
        } else if (flag == "--restarts" && value) {
            restarts = int(number());
        } else {
            std::cout << kUsage;
            return flag == "--help" || flag == "-h" ? 0 : 2;
        }
    }
    if (soak.seconds <= 0 || restarts <= 0 || maxLinks == 0 || kyltoLinks < -1) {
        std::cout << kUsage;
        return 2;
    }
    if (bench == "scale") return BenchScale(exe, maxLinks);
    if (bench == "status") {
        StatusLatency(exe, maxLinks);
        return 0;
    }
    if (bench == "stop") {
        StopTimes(exe, maxLinks);
        return 0;
    }
    if (bench == "restart") return BenchRestart(exe, links ? links : 4, restarts);
    if (bench == "attack") return BenchAttack(exe, links ? links : 64);
    if (!bench.empty()) {
        std::cout << kUsage;
        return 2;
    }
    if (links) soak.links = links;
    if (kyltoLinks >= 0) soak.kyltoLinks = std::size_t(kyltoLinks);
    return Soak(exe, soak);
}

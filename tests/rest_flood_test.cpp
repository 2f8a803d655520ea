// The status server under a flood of idle connections, with the descriptor limit of a systemd
// service (1024) and with one too small for the connection bound (128): the program keeps
// running, closes what is beyond its bound, logs the failures without flooding the log, holds
// its threads and descriptors within the bound, and serves again once the flood has gone. A
// client on this machine is answered while every place is held by idle connections, and the
// machine's own operator (127.0.0.1) whatever other addresses do to the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/http_server.h"
#include "tests/child_process.h"
#include "tests/http_client.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
using bridge::core::MaxHttpConnections;
using bridge::core::MaxHttpConnectionsLeaving;

constexpr int kFlood = 300;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Idle connections to 127.0.0.1:port that send nothing; closed with the object. With
// `spread`, the i-th comes from 127.0.0.(2 + i % 199), else all from 127.0.0.1.
class Flood {
  public:
    Flood(std::uint16_t port, int n, bool spread = false) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            fds_.push_back(fd);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(spread ? INADDR_LOOPBACK + 1 + i % 199 : INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) continue;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) ++connected_;
        }
    }
    ~Flood() {
        for (int fd : fds_) ::close(fd);
    }

    int connected() const { return connected_; }

  private:
    std::vector<int> fds_;
    int connected_ = 0;
};

// The entries of a folder of /proc/<pid>: its descriptors ("fd") or threads ("task").
std::size_t entries(pid_t pid, const char* folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// A bridge with no links whose status server listens on 127.0.0.1:port, its descriptors limited
// to `nofile`.
ChildProcess startBridge(TempDir& dir, std::uint16_t port, int nofile = 1024) {
    dir.write("bridge.json", R"({"disable_restart_on_crash": true, "links": [],)"
                             R"( "rest_server": {"listen_address": "127.0.0.1:)" +
                                 std::to_string(port) + R"("}})");
    return ChildProcess(
        "/usr/bin/prlimit",
        {"--nofile=" + std::to_string(nofile), DUROVOVIRIV_EXE, "-c", "bridge", "-e", "prod"},
        dir.path(), {}, {"INVOCATION_ID", "NOTIFY_SOCKET"});
}

struct FloodCase {
    int nofile;          // the process's descriptor limit
    std::string logged;  // a line the flood makes it log
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << "nofile=" << c.nofile;
}

class RestFloodTest : public testing::TestWithParam<FloodCase> {};

TEST_P(RestFloodTest, AFloodOfIdleConnectionsEndsNeitherTheProgramNorItsServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks need descriptors (a pipe to probe memory), and report a false
    // error when there are none left; the program under test is built like this test.
    if (GetParam().nofile < 1024) GTEST_SKIP() << "no descriptors left for the sanitizers";
#endif
    TempDir dir;
    const std::uint16_t port = freePort();
    ChildProcess bridge = startBridge(dir, port, GetParam().nofile);
    auto status = [&] { return httpRequest("127.0.0.1", port, "GET", "/status").has_value(); };
    ASSERT_TRUE(eventually(status)) << dir.read("durovoviriv.log");
    const std::size_t threads = entries(bridge.pid(), "task");
    const std::size_t descriptors = entries(bridge.pid(), "fd");
    {
        Flood flood(port, kFlood);
        EXPECT_EQ(flood.connected(), kFlood);
        ASSERT_TRUE(eventually([&] {
            return dir.read("durovoviriv.log").find(GetParam().logged) != std::string::npos;
        })) << dir.read("durovoviriv.log");
        std::this_thread::sleep_for(500ms);  // time to take in the rest of the flood
        EXPECT_FALSE(bridge.wait(0ms).has_value()) << bridge.err();
        // Within the bound of connections served and on their way out, 4 descriptors each.
        const std::size_t most = MaxHttpConnections + MaxHttpConnectionsLeaving;
        EXPECT_LE(entries(bridge.pid(), "task"), threads + most);
        EXPECT_LE(entries(bridge.pid(), "fd"), descriptors + 4 * most);
    }
    // The flood's connections end, and with them their threads and descriptors.
    EXPECT_TRUE(eventually(status, 20s)) << bridge.err();
    EXPECT_TRUE(eventually(
        [&] {
            return entries(bridge.pid(), "task") <= threads &&
                   entries(bridge.pid(), "fd") <= descriptors;
        },
        20s))
        << entries(bridge.pid(), "task") << " threads, " << entries(bridge.pid(), "fd")
        << " descriptors; before the flood " << threads << " and " << descriptors;

    bridge.signalGroup(SIGINT);
    EXPECT_EQ(bridge.wait(20s), 0);
    const std::string log = dir.read("durovoviriv.log");
    EXPECT_EQ(log.find("panic:"), std::string::npos) << log;
    EXPECT_EQ(bridge.err().find("panic:"), std::string::npos) << bridge.err();
    // Each kind of failure is logged once, not once for each of the flood's connections.
    for (const char* kind : {"Failed to accept connection:", "Failed to start connection:",
                             "Closing new connections", "Closing the connections that wait"}) {
        EXPECT_LE(count(log, kind), 1u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RestFloodTest,
    testing::Values(
        // systemd's default: the bound is reached long before the descriptors run out.
        FloodCase{1024, "[REST] Closing the connections that wait longest while 64 are open"},
        // Too few descriptors for the bound: accepting or starting a connection fails.
        FloodCase{128, " connection: "}));

// Every place held by idle connections, from the address of the local client itself or spread
// over many loopback addresses: a local status request still gets its answer, each time in the
// place of the connection that has waited longest.
TEST(RestServerPlacesTest, ALocalClientIsAnsweredWhileIdleConnectionsHoldEveryPlace) {
    TempDir dir;
    const std::uint16_t port = freePort();
    ChildProcess bridge = startBridge(dir, port);
    ASSERT_TRUE(eventually([&] {
        return httpRequest("127.0.0.1", port, "GET", "/status").has_value();
    })) << dir.read("durovoviriv.log");
    for (bool spread : {false, true}) {
        SCOPED_TRACE(spread ? "from 127.0.0.2 to 127.0.0.200" : "from 127.0.0.1");
        Flood flood(port, static_cast<int>(MaxHttpConnections), spread);
        ASSERT_EQ(flood.connected(), static_cast<int>(MaxHttpConnections));
        for (int probe = 0; probe < 3; ++probe) {
            // The limit is a guard against hanging: the answer comes in milliseconds.
            const auto answer = httpRequest("127.0.0.1", port, "GET", "/status", "", "", 20s);
            ASSERT_TRUE(answer.has_value()) << dir.read("durovoviriv.log");
            EXPECT_EQ(answer->status, 200);
            EXPECT_NE(answer->body.find(R"("links":[])"), std::string::npos) << answer->body;
        }
    }
    bridge.signalGroup(SIGINT);
    EXPECT_EQ(bridge.wait(20s), 0);
}

// Attackers on other addresses of this machine (127.0.0.2 and up), each connection made again as
// soon as it ends, in every way of holding or churning connections: every status request of the
// machine's own operator (127.0.0.1) is answered, and the program's threads and descriptors stay
// within the bound.
struct AttackCase {
    tests::AttackMode mode;
    int connections;
    int addresses;  // 1: all from 127.0.0.2; else spread over 127.0.0.2 onwards
};

void PrintTo(const AttackCase& c, std::ostream* os) {
    *os << attackModeName(c.mode) << ", " << c.connections << " connections from " << c.addresses
        << (c.addresses == 1 ? " address" : " addresses");
}

class RestAttackTest : public testing::TestWithParam<AttackCase> {};

TEST_P(RestAttackTest, TheOperatorIsAnsweredWhateverOtherAddressesDo) {
    TempDir dir;
    const std::uint16_t port = freePort();
    ChildProcess bridge = startBridge(dir, port);
    auto status = [&] { return httpRequest("127.0.0.1", port, "GET", "/status").has_value(); };
    ASSERT_TRUE(eventually(status)) << dir.read("durovoviriv.log");
    const std::size_t threads = entries(bridge.pid(), "task");
    const std::size_t descriptors = entries(bridge.pid(), "fd");
    const AttackCase& c = GetParam();
    {
        HttpAttack attack(port, c.mode, c.connections, c.addresses);
        // Every attacking connection made at least once, and a little time to settle.
        ASSERT_TRUE(eventually([&] {
            return attack.connects() >= static_cast<std::uint64_t>(c.connections);
        })) << attack.connects();
        std::this_thread::sleep_for(300ms);
        for (int probe = 0; probe < 3; ++probe) {
            // The limit is a guard against hanging: the answer comes in milliseconds.
            const auto answer = httpRequest("127.0.0.1", port, "GET", "/status", "", "", 20s);
            ASSERT_TRUE(answer.has_value()) << "probe " << probe << "\n"
                                            << dir.read("durovoviriv.log");
            EXPECT_EQ(answer->status, 200);
            EXPECT_NE(answer->body.find(R"("links":[])"), std::string::npos) << answer->body;
        }
        const std::size_t most = MaxHttpConnections + MaxHttpConnectionsLeaving;
        EXPECT_LE(entries(bridge.pid(), "task"), threads + most);
        EXPECT_LE(entries(bridge.pid(), "fd"), descriptors + 4 * most);
    }
    EXPECT_FALSE(bridge.wait(0ms).has_value()) << bridge.err();
    bridge.signalGroup(SIGINT);
    EXPECT_EQ(bridge.wait(20s), 0);
}

std::vector<AttackCase> attackCases() {
    std::vector<AttackCase> cases;
    for (tests::AttackMode mode :
         {tests::AttackMode::Idle, tests::AttackMode::Slowloris, tests::AttackMode::NeverReading,
          tests::AttackMode::BackToBack, tests::AttackMode::SendReset,
          tests::AttackMode::ConnectClose, tests::AttackMode::HalfRequest}) {
        for (int connections : {128, 256}) {
            for (int addresses : {1, 199}) cases.push_back({mode, connections, addresses});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, RestAttackTest, testing::ValuesIn(attackCases()));

}  // namespace
}  // namespace tests

// The demo script and its radio simulator: the demo ends whole however its script is stopped,
// and the simulator's repeated message keeps the period that its help states.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/http_client.h"
#include "tools/jps_sim/unit.h"

namespace tests {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) {
    return livingProcess(pid).has_value();
}

// Whether a socket of `type` can be bound to 127.0.0.1:port now.
bool portFree(int type, std::uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The demo's ports: the status page and the Channel API server (TCP), the unit and the
// bridge's connector (UDP).
struct Port {
    int type;
    std::uint16_t number;
};
const std::vector<Port> kDemoPorts = {
    {SOCK_STREAM, 8810}, {SOCK_STREAM, 8765}, {SOCK_DGRAM, 1221}, {SOCK_DGRAM, 1222}};

struct StopCase {
    std::string name;
    int signo;
    bool wholeGroup;  // Ctrl+C at the terminal, rather than a signal sent to the script's pid
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoStopTest : public testing::TestWithParam<StopCase> {};

TEST_P(DemoStopTest, LeavesNothingRunningAndNoPortTaken) {
    for (const Port& p : kDemoPorts) {
        ASSERT_TRUE(portFree(p.type, p.number)) << "port " << p.number << " is taken already";
    }
    TempDir dir;
    ChildProcess demo("/bin/bash", {DEMO_SCRIPT, "--no-build", "--build-dir", DEMO_BUILD_DIR},
                      dir.path(), {}, {"INVOCATION_ID", "NOTIFY_SOCKET"});
    // Up: the bridge answers, and both simulators and the tone loop run.
    ASSERT_TRUE(eventually(
        [] { return httpRequest("127.0.0.1", 8810, "GET", "/status", "", "", 2s).has_value(); },
        30s))
        << demo.out() << demo.err();
    ASSERT_TRUE(eventually([&] {
        return demo.out().find("jps_sim: unit on") != std::string::npos &&
               demo.out().find("[talk group] listening on") != std::string::npos;
    }));
    const std::set<pid_t> parts = descendantsOf(demo.pid());
    ASSERT_GE(parts.size(), 7u);  // three parts with their labels, the tone loop and its sleep

    if (GetParam().wholeGroup) {
        demo.signalGroup(GetParam().signo);
    } else {
        demo.signal(GetParam().signo);
    }
    ASSERT_TRUE(demo.wait(20s).has_value());
    for (pid_t pid : parts) {
        EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5s)) << "process " << pid << " remains";
    }
    for (const Port& p : kDemoPorts) {
        EXPECT_TRUE(eventually([&] { return portFree(p.type, p.number); }, 5s))
            << "port " << p.number << " is still taken";
    }
    // The parts ended by the stop, not by force: the radio wrote its recording.
    EXPECT_NE(demo.out().find("[radio] jps_sim: wrote"), std::string::npos) << demo.out();
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoStopTest,
                         testing::Values(StopCase{"TerminateToTheScript", SIGTERM, false},
                                         StopCase{"InterruptToTheScript", SIGINT, false},
                                         StopCase{"CtrlC", SIGINT, true}),
                         [](const auto& info) { return info.param.name; });

// --every S: one message's start to the next is S seconds, whatever the message lasts.
TEST(JpsSimTest, EveryCountsFromOneStartToTheNext) {
    const std::uint16_t bridgePort = jps_sim::FreeUdpPort();
    jps_sim::UnitOptions options;
    options.port = bridgePort;  // stands in for the bridge's connector
    options.peerPort = jps_sim::FreeUdpPort();
    options.keepalive = 1h;
    std::unique_ptr<jps_sim::Unit> peer;
    ASSERT_FALSE(jps_sim::Unit::Start(options, peer));

    TempDir dir;
    ChildProcess sim(JPS_SIM_EXE,
                     {"--port", std::to_string(options.peerPort), "--peer",
                      "127.0.0.1:" + std::to_string(bridgePort), "--seconds", "1", "--every", "2"},
                     dir.path());
    // The starts of the messages: an audio datagram after the start or after an end packet.
    auto starts = [](const std::vector<jps_sim::Datagram>& received) {
        std::vector<jps_sim::Clock::time_point> at;
        bool inMessage = false;
        for (const auto& d : received) {
            if (d.kind == jps_sim::Kind::Audio && !inMessage) at.push_back(d.at);
            if (d.kind == jps_sim::Kind::Audio) inMessage = true;
            if (d.kind == jps_sim::Kind::HeaderOnly) inMessage = false;
        }
        return at;
    };
    ASSERT_TRUE(
        peer->WaitFor([&](const auto& received) { return starts(received).size() >= 3; }, 20s));
    const auto at = starts(peer->Received());
    // Each start k x 2 s after the first, within half a second; counted from each message's end
    // they would be 3 s apart, and already the first offset fails. Offsets from the first start
    // rather than gaps between neighbours: one late start does not also shorten the next gap.
    for (std::size_t k = 1; k < 3; ++k) {
        const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(at[k] - at[0]);
        const auto expected = std::chrono::milliseconds(2000 * static_cast<long>(k));
        EXPECT_GE(offset, expected - 500ms) << "message " << k;
        EXPECT_LE(offset, expected + 500ms) << "message " << k;
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(20s), 0);
}

}  // namespace
}  // namespace tests

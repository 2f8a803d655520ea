// The program as a whole: the bridge loop, the status server, restarts, signals, the
// crash-restart wrapper and service mode, seen from outside through its log, its exit status
// and GET /status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/read_file.h"
#include "tests/child_process.h"
#include "tests/http_client.h"
#include "tests/test_host.h"

namespace tests {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNotAService = {"INVOCATION_ID", "NOTIFY_SOCKET"};

std::string config(std::uint16_t port, bool wrapper, const std::string& links = "[]",
                   const std::string& host = "127.0.0.1") {
    return std::string(R"({"disable_restart_on_crash": )") + (wrapper ? "false" : "true") +
           R"(, "links": )" + links + R"(, "rest_server": {"listen_address": ")" + host + ":" +
           std::to_string(port) + R"("}})";
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Polls GET /status until the server answers.
std::optional<HttpAnswer> statusOf(std::uint16_t port, const std::string& from = "") {
    std::optional<HttpAnswer> answer;
    eventually([&] {
        return (answer = httpRequest("127.0.0.1", port, "GET", "/status", from)).has_value();
    });
    return answer;
}

class ProgramTest : public testing::Test {
  protected:
    TempDir dir;
    // Every process writes the default log file in its working folder.
    std::string log() const { return dir.read("durovoviriv.log"); }
    bool logHas(const std::string& part) const { return log().find(part) != std::string::npos; }
    bool eventuallyLogged(const std::string& part) const {
        return eventually([&] { return logHas(part); });
    }

    // Starts `program` on `configText`, written as bridge.json of the test's folder, as
    // "program -c bridge -e prod" from a console (or with the given environment).
    std::unique_ptr<ChildProcess> launch(const std::string& configText,
                                         const std::string& program = DUROVOVIRIV_EXE,
                                         const std::vector<std::string>& env = {},
                                         const std::vector<std::string>& unset = kNotAService) {
        dir.write("bridge.json", configText);
        return std::make_unique<ChildProcess>(
            program, std::vector<std::string>{"-c", "bridge", "-e", "prod"}, dir.path(), env,
            unset);
    }
};

TEST_F(ProgramTest, ServesStatusAndRestartsWithARereadConfiguration) {
    auto port = freePort();
    auto bridge = launch(config(port, false));

    auto status = statusOf(port);
    ASSERT_TRUE(status);
    auto root = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, R"({"log_file":")" + root + R"(/durovoviriv.log","config_file":")" +
                                root + R"(/bridge.json","links":[]})");
    EXPECT_EQ(status->headers["access-control-allow-origin"], "*");
    EXPECT_EQ(status->headers["content-type"], "text/plain; charset=utf-8");
    ASSERT_TRUE(eventuallyLogged("[Bridge] Bridge service has been stopped"));
    std::string first = log();
    for (auto line : {"[Bridge] Read configuration", "[Bridge] Running with no panic wrapper",
                      "[Bridge] Starting bridge service", "[Bridge] Bridge service is running",
                      "[REST] Management server is starting on 127.0.0.1:"}) {
        EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;
    }

    // A restart reads the changed configuration and listens on the new address.
    auto newPort = freePort();
    dir.write("bridge.json", config(newPort, false));
    auto restart = httpRequest("127.0.0.1", port, "PUT", "/restart");
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->body, R"({"status":"ok"})");
    ASSERT_TRUE(statusOf(newPort));
    EXPECT_EQ(count(log(), "[Bridge] Read configuration"), 2u);
    EXPECT_TRUE(eventuallyLogged("[REST] Management server is closed"));
    EXPECT_FALSE(httpRequest("127.0.0.1", port, "GET", "/status"));

    bridge->signal(SIGINT);
    EXPECT_EQ(bridge->wait(20s), 0);
    EXPECT_EQ(count(log(), "[Bridge] Exited by user"), 1u);
}

TEST_F(ProgramTest, RestartWithAnUnreadableConfigurationEndsWithStatusOne) {
    auto port = freePort();
    auto bridge = launch(config(port, false));
    ASSERT_TRUE(statusOf(port));
    dir.write("bridge.json", "{\"links\": ");
    ASSERT_TRUE(httpRequest("127.0.0.1", port, "PUT", "/restart"));
    EXPECT_EQ(bridge->wait(20s), 1);
    EXPECT_TRUE(logHas("[Bridge] Configuration read failed. Exiting... "));
}

TEST_F(ProgramTest, FaultyLinksAreLoggedAndLeftOut) {
    auto port = freePort();
    const std::string links = R"([
        {"connectors": [{"type": "jps-roip", "remote_ip": "127.0.0.1"}]},
        {"name": "Odd", "priority": "JPS-ROIP", "connectors": []},
        {"name": "Unknown", "connectors": [
            {"type": "jps-roip", "remote_ip": "127.0.0.1"},
            {"type": "sip-trunk"}]}])";
    auto bridge = launch(config(port, false, links));

    auto status = statusOf(port);
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find(R"("links":[])"), std::string::npos) << status->body;
    ASSERT_TRUE(eventuallyLogged("Bridge service has been stopped"));
    std::string text = log();
    for (auto line : {"[Bridge] Configuration error in link 'Link #0'. Not enough connectors.\r\n",
                      "[Bridge] Link 'Link #0' is not being run\r\n",
                      "[Bridge] Configuration error in link 'Odd'. Invalid priority connector "
                      "type 'JPS-ROIP'.\r\n",
                      "[Bridge] Link 'Odd' is not being run\r\n",
                      "[Bridge] Configuration error in link 'Unknown'. Invalid connector type "
                      "'sip-trunk'.\r\n",
                      "[Bridge] Link 'Unknown' is not being run\r\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait(20s), 0);
}

TEST_F(ProgramTest, PathsAreShownToEveryLoopbackPeer) {
    auto port = freePort();
    auto bridge = launch(config(port, false));
    ASSERT_TRUE(statusOf(port));
    auto other = httpRequest("127.0.0.1", port, "GET", "/status", "127.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body.find("Hidden for remote request"), std::string::npos) << other->body;
}

TEST_F(ProgramTest, RemotePeerSeesNoPathsAndCannotRestart) {
    TestHost testHost;
    if (!testHost.ok()) GTEST_SKIP() << "making a test host needs root and iproute2";
    auto port = freePort();
    auto bridge = launch(config(port, false, "[]", ""));  // every interface
    ASSERT_TRUE(statusOf(port));

    std::optional<HttpAnswer> remote;
    ASSERT_TRUE(eventually([&] {
        return (remote =
                    httpRequest(TestHost::HostSide, port, "GET", "/status", "", testHost.netns()))
            .has_value();
    }));
    EXPECT_EQ(remote->body, R"({"log_file":"Hidden for remote request",)"
                            R"("config_file":"Hidden for remote request","links":[]})");

    auto restart = httpRequest(TestHost::HostSide, port, "PUT", "/restart", "", testHost.netns());
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->status, 200);
    EXPECT_EQ(restart->body, R"({"error":"Not allowed for remote request"})");
    // Nothing was stopped: the same server still answers and no second cycle began.
    ASSERT_TRUE(httpRequest("127.0.0.1", port, "GET", "/status"));
    EXPECT_EQ(count(log(), "Starting bridge service"), 1u);
}

TEST_F(ProgramTest, ListenFailureEndsTheProcessWithStatusOne) {
    auto port = freePort();
    auto first = launch(config(port, false));
    ASSERT_TRUE(statusOf(port));
    auto second = launch(config(port, false));
    EXPECT_EQ(second->wait(20s), 1);
    EXPECT_TRUE(logHas("[REST] Failed to start management server: "));
}

// Ctrl+C reaches every process of the console's job; a terminate or hang-up signal, or an
// interrupt sent with kill, only the one it is sent to. Either way the watching process logs
// "Exited by user" once and every process of the job ends with status 0.
struct SignalCase {
    std::string name;
    bool wrapper;
    bool wholeGroup;
    int signo;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgramSignalTest : public ProgramTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(ProgramSignalTest, EndsWithStatusZero) {
    const auto& c = GetParam();
    auto port = freePort();
    auto bridge = launch(config(port, c.wrapper));
    ASSERT_TRUE(statusOf(port));
    ASSERT_TRUE(eventuallyLogged("Bridge service has been stopped"));

    if (c.wholeGroup) {
        bridge->signalGroup(c.signo);
    } else {
        bridge->signal(c.signo);
    }
    EXPECT_EQ(bridge->wait(20s), 0);
    // The watching process ends only once its child has ended, however the stop reached it.
    EXPECT_FALSE(bridge->groupAlive());
    EXPECT_EQ(count(log(), "Exited by user"), 1u) << log();
    // Only one process ran the bridge, and the watching process read its configuration once.
    EXPECT_EQ(count(log(), "Starting bridge service"), 1u);
    EXPECT_EQ(count(log(), "Read configuration"), c.wrapper ? 2u : 1u);
    EXPECT_EQ(count(log(), "Running with no panic wrapper"), c.wrapper ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Program, ProgramSignalTest,
    testing::Values(SignalCase{"CtrlCUnderWrapper", true, true, SIGINT},
                    SignalCase{"TerminateUnderWrapper", true, false, SIGTERM},
                    SignalCase{"InterruptToTheWatcherAlone", true, false, SIGINT},
                    SignalCase{"HangUpUnderWrapper", true, false, SIGHUP},
                    SignalCase{"CtrlCWithoutWrapper", false, true, SIGINT},
                    SignalCase{"TerminateWithoutWrapper", false, false, SIGTERM},
                    SignalCase{"HangUpWithoutWrapper", false, false, SIGHUP}),
    [](const auto& info) { return info.param.name; });

const std::string kRadioLink = R"([{"name": "Radio", "connectors": [
        {"type": "jps-roip", "remote_ip": "127.0.0.1"},
        {"type": "kylto-channel-api", "channel_api_url": "ws://127.0.0.1:1/",
         "username": "u", "password": "p", "channel": "c"}]}])";

// However the watched child dies, other than by a stop: "Critical error!", a report, and a
// new child.
struct CrashCase {
    std::string name;
    std::string trigger;  // the stand-in connector's file that makes it crash (fake_bridge)
    std::string report;   // the log line that the report begins with
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgramCrashTest : public ProgramTest, public testing::WithParamInterface<CrashCase> {};

TEST_P(ProgramCrashTest, CrashedChildIsReportedAndReplaced) {
    const auto& c = GetParam();
    auto port = freePort();
    dir.write(c.trigger, "");
    auto bridge = launch(config(port, true, kRadioLink), FAKE_BRIDGE_EXE);

    auto status = statusOf(port);
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find(R"("links":[{"name":"Radio","connectors":[{"type":"jps-roip")"),
              std::string::npos)
        << status->body;
    std::string text = log();
    auto critical = text.find("[Bridge] Critical error!\r\n");
    auto report = text.find("] " + c.report);
    auto restarting = text.find("[Bridge] Restarting bridge service\r\n");
    ASSERT_NE(critical, std::string::npos) << text;
    ASSERT_NE(report, std::string::npos) << text;
    ASSERT_NE(restarting, std::string::npos) << text;
    EXPECT_LT(critical, report);
    EXPECT_LT(report, restarting);
    EXPECT_NE(text.find("[Bridge] Read configuration", restarting), std::string::npos);
    EXPECT_EQ(count(text, "Critical error!"), 1u) << text;
    // The report is the log's, not the console's.
    EXPECT_EQ(bridge->err().find(c.report), std::string::npos) << bridge->err();

    bridge->signalGroup(SIGINT);
    EXPECT_EQ(bridge->wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Program, ProgramCrashTest,
    testing::Values(
        CrashCase{"Panic", "crash-once", "panic: stand-in connector crashed\r\n"},
        // A failed assertion: the child writes the report itself.
        CrashCase{"Abort", "abort-once", "fatal error: fault\r\n[signal SIGABRT: abort code="},
        // The out-of-memory killer: the watching process writes the report.
        CrashCase{"Killed", "killed-once", "fatal error: ended by signal SIGKILL (Killed)\r\n"}),
    [](const auto& info) { return info.param.name; });

// The number of descriptors that process `pid` holds open.
std::size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

// A child that crashes at every start: the watching process starts one after the other for
// ever, holding no more descriptors after many of them than after a few.
TEST_F(ProgramTest, CrashLoopHoldsTheWatchersDescriptorsFlat) {
    auto port = freePort();
    dir.write("crash-always", "");
    auto bridge = launch(config(port, true, kRadioLink), FAKE_BRIDGE_EXE);

    // The fewest descriptors seen while the given number of crashes passes: a sample can
    // fall between the start of a child and the release of its pipes.
    auto fewestUntil = [&](std::size_t crashes) {
        std::size_t fewest = SIZE_MAX;
        eventually(
            [&] {
                fewest = std::min(fewest, openDescriptors(bridge->pid()));
                return count(log(), "Restarting bridge service") >= crashes;
            },
            120s);
        return fewest;
    };
    const std::size_t early = fewestUntil(5);
    const std::size_t late = fewestUntil(85);
    ASSERT_GE(count(log(), "Restarting bridge service"), 85u) << "the crash loop stalled";
    // On a loaded machine every sample of a window may find a child alive, whose pipes and
    // process handle the watcher holds (5 descriptors); even one descriptor kept per crash
    // would add 80.
    EXPECT_LE(late, early + 10) << "early " << early << ", late " << late;

    bridge->signalGroup(SIGINT);
    EXPECT_EQ(bridge->wait(20s), 0) << log() << bridge->err();
    EXPECT_FALSE(bridge->groupAlive());
}

// SIGKILL cannot be passed on: the kernel ends the child with its watcher.
TEST_F(ProgramTest, ChildEndsWithItsKilledWatcher) {
    auto port = freePort();
    auto bridge = launch(config(port, true));
    ASSERT_TRUE(statusOf(port));
    ASSERT_EQ(bridge->groupOthers().size(), 1u);

    bridge->signal(SIGKILL);
    EXPECT_EQ(bridge->wait(20s), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return !bridge->groupAlive(); }));
    // The port is free for the next start.
    auto next = launch(config(port, true));
    EXPECT_TRUE(statusOf(port));
}

// A stop that comes in the first instants of the program, before or while the watching
// process starts its child, is logged once by the watching process, and nothing is left
// running. Only a signal that comes before the program has blocked it (when nothing is
// logged yet) ends the process by the signal's default action.
TEST(ProgramStartTest, EarlyCtrlCIsLoggedOnceAndLeavesNothingRunning) {
    constexpr int kTries = 50;
    int ended = 0;
    int beforeLogging = 0;
    for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        TempDir dir;
        dir.write("bridge.json", config(freePort(), true));
        ChildProcess bridge(DUROVOVIRIV_EXE, {"-c", "bridge", "-e", "prod"}, dir.path(), {},
                            kNotAService);
        // Even tries spread over the watching process's start, from before main to after the
        // child's start; odd ones over the child's own start, from the moment it exists.
        if (i % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 4));
        } else {
            const auto limit = std::chrono::steady_clock::now() + 20s;
            while (bridge.groupOthers().empty() && std::chrono::steady_clock::now() < limit) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(i / 2 * 400));
        }
        bridge.signalGroup(SIGINT);
        const auto status = bridge.wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(eventually([&] { return !bridge.groupAlive(); }));
        const std::string log = dir.read("durovoviriv.log");
        if (*status == 128 + SIGINT && log.empty()) {
            ++beforeLogging;
            continue;
        }
        EXPECT_EQ(*status, 0) << log;
        EXPECT_EQ(count(log, "[Bridge] Exited by user"), 1u) << log;
        ++ended;
    }
    std::cout << ended << " tries logged the stop, " << beforeLogging
              << " ended before logging existed\n";
}

// Logging to a standard output that nobody reads (`durovoviriv | head` after head has
// ended) fails its writes, and the program goes on.
TEST_F(ProgramTest, ClosedStandardOutputDoesNotEndTheProgram) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    auto port = freePort();
    dir.write("bridge.json", R"({"log": {"disable_logging_to_file": true}, "links": [],
                                 "rest_server": {"listen_address": "127.0.0.1:)" +
                                 std::to_string(port) + R"("}})");
    ChildProcess bridge(DUROVOVIRIV_EXE, {"-c", "bridge", "-e", "prod"}, dir.path(), {},
                        kNotAService, fds[1]);
    close(fds[1]);

    ASSERT_TRUE(statusOf(port));
    // The bridge loop goes on writing lines: a restart is logged from start to end.
    ASSERT_TRUE(httpRequest("127.0.0.1", port, "PUT", "/restart"));
    ASSERT_TRUE(statusOf(port));
    EXPECT_FALSE(bridge.wait(0ms).has_value());
    bridge.signalGroup(SIGINT);
    EXPECT_EQ(bridge.wait(20s), 0);
}

// The descriptor limit that a shell or systemd hands down is raised to the hard limit.
TEST_F(ProgramTest, RaisesItsDescriptorLimitToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto port = freePort();
    auto bridge = launch(config(port, true));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(statusOf(port));

    std::istringstream limits(
        platform::ReadProcFile("/proc/" + std::to_string(bridge->pid()) + "/limits"));
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(saved.rlim_max)) << line;
    EXPECT_EQ(hard, std::to_string(saved.rlim_max)) << line;
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_ = -1;
        timeval limit{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The next notification, or "" after the time limit.
    std::string next() {
        char buf[1024];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Service mode with a fake notification socket and the log in a folder of the test's.
class ServiceTest : public ProgramTest {
  protected:
    std::vector<std::string> serviceEnv() const {
        return {"NOTIFY_SOCKET=" + (dir.path() / "notify").string(),
                "LocalAppData=" + (dir.path() / "appdata").string()};
    }
    std::string serviceLog() const { return dir.read("appdata/durovoviriv/durovoviriv.log"); }
    std::unique_ptr<ChildProcess> launchService(const std::string& configText) {
        return launch(configText, DUROVOVIRIV_EXE, serviceEnv(), {"INVOCATION_ID"});
    }
};

TEST_F(ServiceTest, StopRightAfterARestartIsNotLost) {
    auto port = freePort();
    NotifySocket notify(dir.path() / "notify");
    ASSERT_TRUE(notify.ok());
    auto bridge = launchService(config(port, false));
    EXPECT_NE(notify.next().find("READY=1"), std::string::npos);
    ASSERT_TRUE(statusOf(port));
    ASSERT_TRUE(httpRequest("127.0.0.1", port, "PUT", "/restart"));
    bridge->signal(SIGTERM);  // while the loop is between two cycles, or in the next one
    EXPECT_EQ(bridge->wait(20s), 0) << serviceLog();
}

TEST_F(ServiceTest, UnreadableConfigurationEndsWithStatusOneAfterReady) {
    NotifySocket notify(dir.path() / "notify");
    ASSERT_TRUE(notify.ok());
    auto bridge = launchService("{\"links\": ");
    EXPECT_NE(notify.next().find("READY=1"), std::string::npos);
    EXPECT_EQ(bridge->wait(20s), 1);
    EXPECT_NE(serviceLog().find("[Bridge] Configuration read failed. Exiting... "),
              std::string::npos);
}

// The unit gives the service a log folder of its own (LogsDirectory=), which systemd names in
// $LOGS_DIRECTORY: the default log file lies there.
TEST_F(ServiceTest, LogsIntoTheUnitsLogFolder) {
    auto port = freePort();
    NotifySocket notify(dir.path() / "notify");
    ASSERT_TRUE(notify.ok());
    std::filesystem::create_directory(dir.path() / "logs");
    auto env = serviceEnv();
    env.push_back("LOGS_DIRECTORY=" + (dir.path() / "logs").string());
    auto bridge = launch(config(port, true), DUROVOVIRIV_EXE, env, {"INVOCATION_ID"});

    EXPECT_NE(notify.next().find("READY=1"), std::string::npos);
    ASSERT_TRUE(statusOf(port));
    // A hang-up ends a service as a terminate signal does.
    bridge->signal(SIGHUP);
    EXPECT_NE(notify.next().find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(bridge->wait(20s), 0);
    EXPECT_NE(dir.read("logs/durovoviriv.log").find("[Bridge] Bridge service has been stopped"),
              std::string::npos);
    EXPECT_EQ(serviceLog(), "");
}

TEST_F(ServiceTest, TellsSystemdAndStopsInOrder) {
    auto port = freePort();
    NotifySocket notify(dir.path() / "notify");
    ASSERT_TRUE(notify.ok());
    auto bridge = launchService(config(port, true));

    EXPECT_NE(notify.next().find("READY=1"), std::string::npos);
    ASSERT_TRUE(statusOf(port));
    bridge->signal(SIGTERM);
    EXPECT_NE(notify.next().find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(bridge->wait(20s), 0);

    // A service logs by default into its own folder under the local application-data folder.
    std::string text = serviceLog();
    EXPECT_NE(text.find("[Bridge] Running with no panic wrapper"), std::string::npos) << text;
    EXPECT_EQ(text.find("Exited by user"), std::string::npos) << text;
    EXPECT_EQ(count(text, "[Bridge] Starting bridge service"), 1u);
    EXPECT_NE(text.find("[Bridge] Bridge service has been stopped"), std::string::npos);
}

}  // namespace
}  // namespace tests

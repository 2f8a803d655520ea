// The executable's start: command line, configuration read and the log it leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/http_client.h"

namespace tests {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNotAService = {"INVOCATION_ID", "NOTIFY_SOCKET"};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The lines of `text` that hold `part`, without their line ends.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(part) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A TCP port on 127.0.0.1 held by a listening socket while the object lives.
class TakenPort {
  public:
    TakenPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~TakenPort() { close(fd_); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The usage's exact text is the command-line parser's to test; here it only has to follow.
const char* const kUsageStart = "  -c string\n";

struct CommandLineCase {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // the first line of standard error
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << ' ';
}

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ExitsWithUsage) {
    TempDir dir;
    ChildProcess child(DUROVOVIRIV_EXE, GetParam().args, dir.path());
    auto status = child.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, GetParam().status);
    std::string err = child.err();
    EXPECT_EQ(err.substr(0, err.find('\n')), GetParam().firstLine);
    EXPECT_NE(err.find(kUsageStart), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Startup, CommandLineTest,
    testing::Values(
        CommandLineCase{{"-h"}, 0, std::string("Usage of ") + DUROVOVIRIV_EXE + ":"},
        CommandLineCase{{"--help"}, 0, std::string("Usage of ") + DUROVOVIRIV_EXE + ":"},
        CommandLineCase{{"-x"}, 2, "flag provided but not defined: -x"},
        CommandLineCase{{"-c"}, 2, "flag needs an argument: -c"},
        CommandLineCase{{"-i", "seven"}, 2, "invalid value \"seven\" for flag -i: parse error"}));

TEST(StartupTest, MissingConfigurationIsLoggedAndEndsWithStatusOne) {
    TempDir dir;
    ChildProcess child(DUROVOVIRIV_EXE, {"-c", "absent"}, dir.path(), {},
                       {"INVOCATION_ID", "NOTIFY_SOCKET"});
    auto status = child.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string log = dir.read("durovoviriv.log");
    EXPECT_NE(log.find("] Read configuration\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Bridge] Configuration read failed. Exiting... open absent.json"),
              std::string::npos)
        << log;
}

// A start that cannot go on ends with status 1, and the line that says why reaches standard
// error as well as the log file: once, also when the crash-restart wrapper's watching process
// passes on its child's error output.
struct FatalCase {
    std::string name;
    // The configuration written as bridge.json ("" for none: the program is started without
    // options in an empty folder); PORT stands for a port that another socket listens on.
    std::string config;
    std::string reason;  // the start of the message that says why
};

void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class FatalStartTest : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalStartTest, ReasonReachesStandardErrorOnce) {
    const auto& c = GetParam();
    TempDir dir;
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    std::vector<std::string> args;
    if (!c.config.empty()) {
        std::string text = c.config;
        if (auto at = text.find("PORT"); at != std::string::npos) {
            text.replace(at, 4, std::to_string(taken.port()));
        }
        dir.write("bridge.json", text);
        args = {"-c", "bridge", "-e", "prod"};
    }
    ChildProcess child(DUROVOVIRIV_EXE, args, dir.path(), {}, kNotAService);
    ASSERT_EQ(child.wait(20s), 1);

    const std::string err = child.err();
    const auto echoed = linesWith(err, c.reason);
    ASSERT_EQ(echoed.size(), 1u) << err;
    // The log's own line, time stamp and caption included, ends with CR LF; the console's with
    // a bare line feed.
    EXPECT_EQ(count(err, "\r"), 0u) << err;
    const std::string log = dir.read("durovoviriv.log");
    EXPECT_NE(log.find(echoed[0] + "\r\n"), std::string::npos) << echoed[0] << "\n" << log;
    EXPECT_EQ(linesWith(log, c.reason).size(), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Startup, FatalStartTest,
    testing::Values(
        FatalCase{"NoConfiguration", "",
                  "[Bridge] Configuration read failed. Exiting... open durovoviriv.json: "},
        FatalCase{"InvalidJson", R"({"links": )",
                  "[Bridge] Configuration read failed. Exiting... "},
        // Only the watched child listens: its line comes through the watching process.
        FatalCase{"PortTakenUnderWrapper",
                  R"({"rest_server": {"listen_address": "127.0.0.1:PORT"}})",
                  "[REST] Failed to start management server: "},
        FatalCase{"PortTakenWithoutWrapper",
                  R"({"disable_restart_on_crash": true,
                      "rest_server": {"listen_address": "127.0.0.1:PORT"}})",
                  "[REST] Failed to start management server: "}),
    [](const auto& info) { return info.param.name; });

// Logging to the console, the line is on standard output already and nowhere else.
TEST(StartupTest, FatalLineLoggedToTheConsoleIsNotRepeatedOnStandardError) {
    TempDir dir;
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    dir.write("bridge.json", R"({"log": {"disable_logging_to_file": true},
                                 "rest_server": {"listen_address": "127.0.0.1:)" +
                                 std::to_string(taken.port()) + R"("}})");
    ChildProcess child(DUROVOVIRIV_EXE, {"-c", "bridge", "-e", "prod"}, dir.path(), {},
                       kNotAService);
    ASSERT_EQ(child.wait(20s), 1);
    EXPECT_EQ(linesWith(child.out(), "[REST] Failed to start management server: ").size(), 1u)
        << child.out();
    EXPECT_EQ(child.err().find("Failed to start management server"), std::string::npos)
        << child.err();
}

// A log file that cannot be opened gives way to the default log file, and that file says so
// once: which file failed and why, and where the lines go instead. Under the crash-restart
// wrapper both processes read the configuration; one line is enough.
TEST(StartupTest, UnusableLogFileIsNamedOnceInTheDefaultLog) {
    TempDir dir;
    dir.write("bridge.json", R"({"log": {"log_file": "missing/bridge.log"},
                                 "rest_server": {"listen_address": "127.0.0.1:)" +
                                 std::to_string(freePort()) + R"("}})");
    ChildProcess child(DUROVOVIRIV_EXE, {"-c", "bridge", "-e", "prod"}, dir.path(), {},
                       kNotAService);
    ASSERT_TRUE(eventually([&] {
        return dir.read("durovoviriv.log").find("[Bridge] Bridge service is running\r\n") !=
               std::string::npos;
    }));
    const std::string used = (std::filesystem::canonical(dir.path()) / "durovoviriv.log").string();
    const std::string log = dir.read("durovoviriv.log");
    EXPECT_EQ(count(log,
                    "[Bridge] Cannot use log file missing/bridge.log: open "
                    "missing/bridge.log: No such file or directory. Logging to " +
                        used + "\r\n"),
              1u)
        << log;
    EXPECT_EQ(count(log, "Cannot use log file"), 1u) << log;
    child.signalGroup(SIGINT);
    EXPECT_EQ(child.wait(20s), 0);
}

TEST(StartupTest, ConfigurationChoosesTheLogFile) {
    TempDir dir;
    dir.write("bridge.json", R"({"log": {"log_file": "bridge.log"},
                                 "rest_server": {"listen_address": "127.0.0.1:)" +
                                 std::to_string(freePort()) + R"("}})");
    ChildProcess child(DUROVOVIRIV_EXE, {"-c", "bridge", "-e", "prod"}, dir.path(), {},
                       {"INVOCATION_ID", "NOTIFY_SOCKET"});
    // Every line after the configuration read goes to the configured file.
    ASSERT_TRUE(eventually([&] {
        return dir.read("bridge.log").find("[Bridge] Bridge service is running\r\n") !=
               std::string::npos;
    }));
    // The first line goes to the default log file, before the configuration is read.
    EXPECT_NE(dir.read("durovoviriv.log").find("[Bridge] Read configuration\r\n"),
              std::string::npos);
    child.signalGroup(SIGINT);
    EXPECT_EQ(child.wait(20s), 0);
}

}  // namespace
}  // namespace tests

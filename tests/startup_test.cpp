// The executable's start: command line, configuration read and the log it leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/http_client.h"

namespace tests {
namespace {

using namespace std::chrono_literals;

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

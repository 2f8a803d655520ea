// The files the program reads and writes, when they are not plain files: a FIFO or a device as
// the log file, a FIFO or a file without end as the configuration. None may hang the program or
// keep a signal from ending it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/http_client.h"

namespace tests {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNotAService = {"INVOCATION_ID", "NOTIFY_SOCKET"};

std::string config(std::uint16_t port, bool wrapper, const std::string& logFile) {
    return std::string(R"({"disable_restart_on_crash": )") + (wrapper ? "false" : "true") +
           R"(, "log": {"log_file": ")" + logFile +
           R"("}, "rest_server": {"listen_address": "127.0.0.1:)" + std::to_string(port) + R"("}})";
}

std::optional<HttpAnswer> statusOf(std::uint16_t port) {
    std::optional<HttpAnswer> answer;
    eventually(
        [&] { return (answer = httpRequest("127.0.0.1", port, "GET", "/status")).has_value(); });
    return answer;
}

// A descriptor closed at destruction.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

class LogFilesTest : public testing::Test {
  protected:
    TempDir dir;

    std::unique_ptr<ChildProcess> launch(const std::string& configText) {
        dir.write("bridge.json", configText);
        return std::make_unique<ChildProcess>(
            DUROVOVIRIV_EXE, std::vector<std::string>{"-c", "bridge", "-e", "prod"}, dir.path(),
            std::vector<std::string>{}, kNotAService);
    }

    // Ends the program with SIGTERM, as a service manager or `kill` would.
    void expectTerminateEndsIt(ChildProcess& bridge) {
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait(20s), 0) << "a terminate signal ends the program";
    }
};

// The log file is a FIFO whose reader never reads, and the pipe is full: every line the
// program writes would wait for ever. It runs on, dropping the lines, and a signal ends it.
TEST_F(LogFilesTest, AFullPipeAsTheLogFileNeitherBlocksNorKeepsASignalFromEndingIt) {
    for (bool wrapper : {false, true}) {
        SCOPED_TRACE(wrapper ? "with the crash-restart wrapper" : "without it");
        const std::string fifo = (dir.path() / (wrapper ? "w.fifo" : "d.fifo")).string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(reader.get(), 0);
        {
            Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            ASSERT_GE(writer.get(), 0);
            const std::string block(4096, 'x');
            while (::write(writer.get(), block.data(), block.size()) > 0) {
            }
            ASSERT_EQ(errno, EAGAIN) << "the pipe is full";
        }

        auto port = freePort();
        auto bridge = launch(config(port, wrapper, fifo));
        auto status = statusOf(port);
        ASSERT_TRUE(status) << "the program serves while its log refuses every line";
        EXPECT_NE(status->body.find(R"("log_file":")" + fifo + "\""), std::string::npos)
            << status->body;
        expectTerminateEndsIt(*bridge);
    }
}

// A FIFO without a reader cannot be opened without waiting: it counts as a log file that
// cannot be opened, and the lines go to the default log file.
TEST_F(LogFilesTest, AFifoWithoutAReaderFallsBackToTheDefaultLogFile) {
    const std::string fifo = (dir.path() / "log.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    auto port = freePort();
    auto bridge = launch(config(port, false, fifo));
    auto status = statusOf(port);
    ASSERT_TRUE(status);
    auto root = std::filesystem::canonical(dir.path()).string();
    EXPECT_NE(status->body.find(R"("log_file":")" + root + "/durovoviriv.log\""), std::string::npos)
        << status->body;
    expectTerminateEndsIt(*bridge);
    EXPECT_NE(dir.read("durovoviriv.log").find("[Bridge] Exited by user\r\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// A configuration that is not a regular file, or is too large, is a read error at once.
TEST_F(LogFilesTest, AConfigurationThatIsNoRegularFileOrTooLargeEndsWithStatusOne) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* error;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "not a regular file"},
        {"a file without end",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"a file past the bound",
         [](const std::string& p) {
             std::ofstream(p) << "{}";
             std::filesystem::resize_file(p, std::uintmax_t(16) * 1024 * 1024 + 1);
         },
         "larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir caseDir;
        const std::string file = (caseDir.path() / "bridge.json").string();
        c.make(file);
        ChildProcess bridge(DUROVOVIRIV_EXE, {"-c", "bridge", "-e", "prod"}, caseDir.path(), {},
                            kNotAService);
        EXPECT_EQ(bridge.wait(20s), 1);
        EXPECT_NE(caseDir.read("durovoviriv.log")
                      .find("[Bridge] Configuration read failed. Exiting... read bridge.json: " +
                            std::string(c.error) + "\r\n"),
                  std::string::npos)
            << caseDir.read("durovoviriv.log");
    }
}

}  // namespace
}  // namespace tests

#include "platform/process_wrap.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_wrap_testing.h"
#include "platform/read_file.h"
#include "platform/signals.h"

namespace platform {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
namespace child = test_child;

class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::string_view value) : name_(name) {
        setenv(name, std::string(value).c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char* name_;
};

// Reads everything from a pipe's reading end until its end.
std::string ReadAll(int fd) {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// What a watch operation did.
struct Watched {
    WatchResult result;
    std::string written;               // the non-crash writer's text
    std::vector<std::string> crashes;  // the handler's calls
};

Watched WatchChild(std::string_view mode, WatchSettings settings = {}) {
    ScopedEnv env(child::kChildModeVariable, mode);
    Watched watched;
    settings.handler = [&](const std::string& text) { watched.crashes.push_back(text); };
    settings.nonCrashWriter = [&](std::string_view text) { watched.written.append(text); };
    watched.result = Watch(std::move(settings));
    return watched;
}

// The main thread blocks the signals as the program's main does.
class ProcessWrapTest : public testing::Test {
  protected:
    void SetUp() override { BlockSignals(); }
    void TearDown() override { StopSignalDispatcher(); }
};

TEST_F(ProcessWrapTest, WithoutHandlerFails) {
    WatchResult result = Watch(WatchSettings{});
    EXPECT_EQ(result.status, -1);
    EXPECT_TRUE(result.error);
}

TEST_F(ProcessWrapTest, MarkerMakesThisProcessTheWatchedChild) {
    const std::string name(kWatchMarkerName);
    setenv(name.c_str(), std::string(kWatchMarkerValue).c_str(), 1);
    WatchSettings settings;
    settings.handler = [](const std::string&) { ADD_FAILURE() << "handler called"; };

    WatchResult result = Watch(settings);

    EXPECT_EQ(result.status, -1);
    EXPECT_FALSE(result.error) << result.error.Text();
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    EXPECT_TRUE(IsWatchedChild());
}

struct ChildCase {
    std::string name;
    std::string_view mode;
    bool hideCrashText;
    int status;
    std::string written;
    std::vector<std::string> crashes;
};

void PrintTo(const ChildCase& c, std::ostream* os) {
    *os << c.name;
}

class WatchedChildTest : public ProcessWrapTest, public testing::WithParamInterface<ChildCase> {};

TEST_P(WatchedChildTest, EndsAsTheChildSays) {
    const ChildCase& c = GetParam();
    WatchSettings settings;
    settings.hideCrashText = c.hideCrashText;

    Watched watched = WatchChild(c.mode, settings);

    EXPECT_FALSE(watched.result.error) << watched.result.error.Text();
    EXPECT_EQ(watched.result.status, c.status);
    EXPECT_EQ(watched.written, c.written);
    EXPECT_EQ(watched.crashes, c.crashes);
    EXPECT_FALSE(IsWatchedChild());
}

const std::string kReport = "panic: boom\n\nbridge(main+0x12) [0x4011d6]\n";

INSTANTIATE_TEST_SUITE_P(
    Children, WatchedChildTest,
    testing::Values(
        // The report is copied after the text before it, then handed to the handler.
        ChildCase{"Crash", child::kChildCrash, false, 2, "starting\n" + kReport, {kReport}},
        ChildCase{"HiddenCrash", child::kChildCrash, true, 2, "starting\n", {kReport}},
        // Success after a crash header: the report is dropped.
        ChildCase{"CrashThenSuccess", child::kChildCrashThenSucceed, false, 0, "", {}},
        ChildCase{"FailureWithoutReport", child::kChildFail, false, 3, "plain error\n", {}},
        // A signal that nobody sent for a stop: the wrapper writes the report.
        ChildCase{"KilledBySignal",
                  child::kChildKilled,
                  false,
                  128 + SIGKILL,
                  "fatal error: ended by signal SIGKILL (Killed)\n",
                  {"fatal error: ended by signal SIGKILL (Killed)\n"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcessWrapTest, ChildGetsMarkerArgumentsAndStandardOutput) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    WatchSettings settings;
    settings.childStdout = out[1];

    Watched watched = WatchChild(child::kChildReport, settings);
    close(out[1]);
    const std::string report = ReadAll(out[0]);
    close(out[0]);

    EXPECT_EQ(watched.result.status, 0);
    // The child knows that it is watched before it calls Watch.
    EXPECT_EQ(report, "watched " + std::string(kWatchMarkerValue) + "\n" +
                          child::ArgumentsAfterProgramName());
    EXPECT_EQ(std::getenv(std::string(kWatchMarkerName).c_str()), nullptr)
        << "the marker is for the child only";
}

// Watches a child in `mode`, with SIGTERM forwarded, while `talk` reads the child's standard
// output on a thread of its own.
Watched WatchTalkingChild(std::string_view mode, const std::function<void(int childOut)>& talk) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::thread talker([&] { talk(out[0]); });
    WatchSettings settings;
    settings.childStdout = out[1];
    settings.forwardedSignals = {SIGTERM};

    Watched watched = WatchChild(mode, settings);
    talker.join();
    close(out[0]);
    close(out[1]);
    return watched;
}

TEST_F(ProcessWrapTest, SwallowsIgnoredAndForwardsForwardedSignals) {
    Watched watched = WatchTalkingChild(child::kChildWaitForSignal, [](int childOut) {
        char buf[16];
        ASSERT_GT(read(childOut, buf, sizeof buf), 0) << "child not ready";
        // Subscribed after the wrapper: once this has the SIGINT, so has the wrapper.
        SignalWaiter interrupt({SIGINT});
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        ASSERT_EQ(interrupt.WaitFor(std::chrono::seconds(10)), SIGINT);
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    });

    // Ended by SIGTERM, not by the SIGINT before it.
    EXPECT_EQ(watched.result.status, 128 + SIGTERM);
    EXPECT_THAT(watched.crashes, IsEmpty());
}

// A process state from /proc: 'Z' for a zombie, 'X' for one that is being reaped, 0 when the
// process is gone.
char ProcessState(pid_t pid) {
    const std::string content = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = content.rfind(')');
    return close == std::string::npos || close + 2 >= content.size() ? 0 : content[close + 2];
}

TEST_F(ProcessWrapTest, ForwardedStopIsSeenByEarlierSubscribersOnlyOnceTheChildHasEnded) {
    std::atomic<pid_t> childPid{0};
    std::promise<char> stateAtStop;
    // Subscribed before the wrapper, as the program's own stop handler is.
    Subscription earlier =
        Subscribe({SIGTERM}, [&](int) { stateAtStop.set_value(ProcessState(childPid)); });

    Watched watched = WatchTalkingChild(child::kChildSlowToStop, [&](int childOut) {
        char buf[32] = {};
        ASSERT_GT(read(childOut, buf, sizeof buf - 1), 0) << "child not ready";
        childPid = static_cast<pid_t>(std::stol(buf));
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    });

    EXPECT_EQ(watched.result.status, 0);
    EXPECT_THAT(watched.crashes, IsEmpty());
    auto state = stateAtStop.get_future();
    ASSERT_EQ(state.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const char seen = state.get();
    // Ended, whichever step of its reaping it is at.
    EXPECT_TRUE(seen == 'Z' || seen == 'X' || seen == 0) << "child state " << seen;
}

TEST_F(ProcessWrapTest, ChildThatCannotStartFails) {
    const int notOpen = 1000;
    ASSERT_EQ(fcntl(notOpen, F_GETFD), -1);
    WatchSettings settings;
    settings.childStdout = notOpen;

    Watched watched = WatchChild(child::kChildFail, settings);

    EXPECT_EQ(watched.result.status, 1);
    EXPECT_TRUE(watched.result.error);
}

TEST_F(ProcessWrapTest, HandlerMayWatchANewChild) {
    ScopedEnv mode(child::kChildModeVariable, child::kChildCrash);
    std::vector<std::int32_t> nestedStatus;
    WatchSettings settings;
    settings.nonCrashWriter = [](std::string_view) {};
    settings.handler = [&](const std::string&) {
        setenv(child::kChildModeVariable, std::string(child::kChildFail).c_str(), 1);
        WatchSettings inner;
        inner.nonCrashWriter = [](std::string_view) {};
        inner.handler = [](const std::string&) { ADD_FAILURE() << "second child crashed"; };
        nestedStatus.push_back(Watch(inner).status);
    };

    EXPECT_EQ(Watch(settings).status, 2);
    EXPECT_THAT(nestedStatus, ElementsAre(3));
}

}  // namespace
}  // namespace platform

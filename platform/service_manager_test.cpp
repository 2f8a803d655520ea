#include "platform/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace platform {
namespace {

using core::util::Error;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// What happened, in order: the program's calls and systemd's notifications, the latter as far
// as they had arrived when they were collected.
class Events {
  public:
    void Add(std::string event) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> Get() {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> events_;
};

// A stand-in for systemd's notification socket: a datagram socket in a temporary folder,
// named in NOTIFY_SOCKET while it exists.
class NotifySocket {
  public:
    explicit NotifySocket(Events& events) : events_(events) {
        char folder[] = "/tmp/service_manager_test.XXXXXX";
        if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
        folder_ = folder;
        path_ = folder_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("bind");
        }
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }

    // Adds every notification that has arrived to the events.
    void Collect() {
        char buf[512];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            events_.Add(std::string(buf, static_cast<std::size_t>(n)));
        }
    }

  private:
    Events& events_;
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

// Records its calls, collecting the notifications sent before each, and returns the given
// errors.
class FakeProgram : public ServiceProgram {
  public:
    FakeProgram(Events& events, NotifySocket& socket, Error startError, Error stopError)
        : events_(events), socket_(socket), startError_(startError), stopError_(stopError) {}

    Error Start() override {
        socket_.Collect();
        events_.Add("Start");
        started.count_down();
        return startError_;
    }
    Error Stop() override {
        socket_.Collect();
        events_.Add("Stop");
        return stopError_;
    }

    std::latch started{1};

  private:
    Events& events_;
    NotifySocket& socket_;
    Error startError_;
    Error stopError_;
};

class ServiceManagerTest : public testing::Test {
  protected:
    void SetUp() override { BlockSignals(); }
    void TearDown() override { StopSignalDispatcher(); }

    Service service_{.displayName = "Display", .description = "Description"};
    Events events_;
    NotifySocket socket_{events_};
};

struct RunCase {
    std::string name;
    bool interactive;
    std::string startError;  // "" for none
    std::string stopError;
    int signal;  // sent once Start has been called; 0 for none
    std::vector<std::string> events;
    std::string error;  // Run's error text
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class RunTest : public ServiceManagerTest, public testing::WithParamInterface<RunCase> {};

Error ErrorOrNone(const std::string& text) {
    return text.empty() ? Error() : Error(text);
}

TEST_P(RunTest, StartsWaitsAndStops) {
    const RunCase& c = GetParam();
    FakeProgram program(events_, socket_, ErrorOrNone(c.startError), ErrorOrNone(c.stopError));
    Error result;
    std::jthread run([&] { result = platform::Run(service_, program, c.interactive); });
    program.started.wait();
    if (c.signal != 0) {
        ASSERT_EQ(kill(getpid(), c.signal), 0);
    }
    run.join();
    socket_.Collect();

    EXPECT_THAT(events_.Get(), ElementsAreArray(c.events));
    EXPECT_EQ(result.Text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTest,
    testing::Values(
        // From a console nothing is sent to systemd, even where it could be.
        RunCase{"Console", true, "", "", SIGINT, {"Start", "Stop"}, ""},
        RunCase{"ConsoleStartFails", true, "no start", "", 0, {"Start"}, "no start"},
        RunCase{"ConsoleStopFails", true, "", "no stop", SIGINT, {"Start", "Stop"}, "no stop"},
        RunCase{"ServiceStoppedBySystemd",
                false,
                "",
                "",
                SIGTERM,
                {"Start", "READY=1", "STOPPING=1", "Stop"},
                ""},
        RunCase{"ServiceInterrupted",
                false,
                "",
                "",
                SIGINT,
                {"Start", "READY=1", "STOPPING=1", "Stop"},
                ""},
        RunCase{
            "ServiceHungUp", false, "", "", SIGHUP, {"Start", "READY=1", "STOPPING=1", "Stop"}, ""},
        RunCase{"ServiceStartFails",
                false,
                "no start",
                "",
                0,
                {"Start", "STATUS=no start"},
                "no start"},
        RunCase{"ServiceStopFails",
                false,
                "",
                "no stop",
                SIGTERM,
                {"Start", "READY=1", "STOPPING=1", "Stop", "STATUS=no stop"},
                "no stop"}),
    [](const auto& info) { return info.param.name; });

// The terminate signal does not end a console run; only the interrupt does.
TEST_F(ServiceManagerTest, ConsoleRunOutlastsTerminateSignal) {
    FakeProgram program(events_, socket_, Error(), Error());
    std::future<Error> result =
        std::async(std::launch::async, [&] { return platform::Run(service_, program, true); });
    program.started.wait();

    // Subscribed after Run: once this has the signal, Run's wait has seen it too.
    SignalWaiter terminate({SIGTERM});
    EXPECT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(terminate.WaitFor(std::chrono::seconds(10)), SIGTERM);
    // A run that the signal ended would return in this time; a right one passes whatever the
    // time.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);

    EXPECT_FALSE(result.get());
    EXPECT_THAT(events_.Get(), ElementsAre("Start", "Stop"));
}

TEST_F(ServiceManagerTest, ServiceWithoutNameFails) {
    FakeProgram program(events_, socket_, Error(), Error());
    service_.name.clear();
    EXPECT_TRUE(platform::Run(service_, program, false));
    EXPECT_THAT(events_.Get(), IsEmpty());
}

}  // namespace
}  // namespace platform

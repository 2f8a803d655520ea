#include "platform/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using testing::ElementsAre;

// Upper bound for a wait that only guards against hanging.
constexpr auto kHangGuard = std::chrono::seconds(10);
// How long a test gives a wrong implementation to return early. A right one passes whatever
// the time; a shorter time only makes a wrong one harder to catch.
constexpr auto kWrongReturnShowsWithin = std::chrono::milliseconds(100);

// Collects the signals a handler receives.
class Recorder {
  public:
    void operator()(int signo) {
        {
            std::lock_guard lock(mu_);
            got_.push_back(signo);
        }
        cv_.notify_all();
    }

    // The signals received once there are at least `count` of them.
    std::vector<int> WaitFor(std::size_t count) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kHangGuard, [&] { return got_.size() >= count; });
        return got_;
    }

    std::vector<int> Got() {
        std::lock_guard lock(mu_);
        return got_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> got_;
};

std::function<void(int)> Into(Recorder& recorder) {
    return [&recorder](int signo) { recorder(signo); };
}

// The main thread blocks the signals as the program's main does, so a signal sent to the
// process can only reach the dispatcher.
class SignalsTest : public testing::Test {
  protected:
    void SetUp() override { BlockSignals(); }
    void TearDown() override { StopSignalDispatcher(); }
};

TEST_F(SignalsTest, EverySubscriberOfASignalReceivesIt) {
    Recorder term, both, intr;
    Subscription a = Subscribe({SIGTERM}, Into(term));
    Subscription b = Subscribe({SIGINT, SIGTERM}, Into(both));
    Subscription c = Subscribe({SIGINT}, Into(intr));

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(both.WaitFor(1).size(), 1u);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // Signals are dispatched one after the other: once `intr` has its SIGINT, every call
    // for the SIGTERM is over.
    EXPECT_THAT(intr.WaitFor(1), ElementsAre(SIGINT));
    EXPECT_THAT(both.WaitFor(2), ElementsAre(SIGTERM, SIGINT));
    EXPECT_THAT(term.Got(), ElementsAre(SIGTERM));
}

TEST_F(SignalsTest, NewestSubscriberIsCalledFirst) {
    // One recorder sees both calls; the signal number stands for who was called.
    Recorder calls;
    Subscription outer = Subscribe({SIGTERM}, [&](int) { calls(1); });
    Subscription inner = Subscribe({SIGTERM}, [&](int) { calls(2); });

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_THAT(calls.WaitFor(2), ElementsAre(2, 1));
}

TEST_F(SignalsTest, DispatchPendingSignalsReturnsAfterTheHandlersRan) {
    Recorder recorder;
    Subscription sub = Subscribe({SIGTERM}, Into(recorder));
    for (std::size_t sent = 1; sent <= 50; ++sent) {
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        DispatchPendingSignals();
        ASSERT_EQ(recorder.Got().size(), sent);
    }
}

// A signal reaches subscribers whichever thread the kernel gives it to.
struct DeliveryCase {
    std::string name;
    void (*send)(int signo);
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.name;
}

class SignalDeliveryTest : public SignalsTest, public testing::WithParamInterface<DeliveryCase> {};

TEST_P(SignalDeliveryTest, ReachesSubscriber) {
    Recorder recorder;
    Subscription sub = Subscribe({SIGTERM}, Into(recorder));
    GetParam().send(SIGTERM);
    EXPECT_THAT(recorder.WaitFor(1), ElementsAre(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SignalDeliveryTest,
    testing::Values(
        // Every thread but the dispatcher blocks it.
        DeliveryCase{"ToTheProcess", [](int signo) { ASSERT_EQ(kill(getpid(), signo), 0); }},
        // A thread that runs without the block, as one started before BlockSignals would.
        DeliveryCase{"ToAThreadWithoutTheBlock",
                     [](int signo) {
                         std::thread([signo] {
                             sigset_t set;
                             sigemptyset(&set);
                             sigaddset(&set, signo);
                             pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
                             raise(signo);
                         }).join();
                     }}),
    [](const auto& info) { return info.param.name; });

TEST_F(SignalsTest, ResetWaitsForARunningHandlerAndEndsFurtherCalls) {
    std::latch entered(1);
    std::latch release(1);
    std::atomic<int> calls{0};
    Subscription sub = Subscribe({SIGTERM}, [&](int) {
        if (calls.fetch_add(1) > 0) return;
        entered.count_down();
        release.wait();
    });

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    entered.wait();
    std::future<void> reset = std::async(std::launch::async, [&] { sub.Reset(); });
    // Reset cannot return while the handler is held; a wrong one shows itself in this time.
    EXPECT_EQ(reset.wait_for(kWrongReturnShowsWithin), std::future_status::timeout);
    release.count_down();
    reset.get();

    // A later signal reaches a later subscriber, and not the ended one.
    Recorder after;
    Subscription later = Subscribe({SIGTERM}, Into(after));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(after.WaitFor(1).size(), 1u);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SignalsTest, HandlerMayEndItsOwnSubscription) {
    int calls = 0;
    Subscription self;
    self = Subscribe({SIGINT}, [&](int) {
        ++calls;
        self.Reset();  // must not wait for itself
    });
    Recorder observer;  // receives the same signals as `self`
    Subscription watch = Subscribe({SIGINT}, Into(observer));

    for (std::size_t sent = 1; sent <= 2; ++sent) {
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        ASSERT_EQ(observer.WaitFor(sent).size(), sent);
    }
    EXPECT_EQ(calls, 1);
}

TEST_F(SignalsTest, DispatcherStartsAgainAfterStop) {
    for (int round = 0; round < 2; ++round) {
        Recorder recorder;
        Subscription sub = Subscribe({SIGTERM}, Into(recorder));
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        EXPECT_THAT(recorder.WaitFor(1), ElementsAre(SIGTERM));
        sub.Reset();
        StopSignalDispatcher();
    }
}

TEST_F(SignalsTest, WaiterKeepsTheFirstSignalFromBeforeTheWait) {
    SignalWaiter waiter({SIGINT, SIGTERM});
    Recorder after;  // called after the waiter for each signal
    Subscription sub = Subscribe({SIGINT, SIGTERM}, Into(after));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(after.WaitFor(1).size(), 1u);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(after.WaitFor(2).size(), 2u);
    EXPECT_EQ(waiter.Wait(), SIGTERM);
}

TEST_F(SignalsTest, UncatchableSignalIsAProgrammingFault) {
    EXPECT_THROW((void)Subscribe({SIGKILL}, [](int) {}), std::system_error);
}

TEST(BrokenPipeTest, WriteToAClosedPipeIsAnErrorNotTheEnd) {
    IgnoreBrokenPipe();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace
}  // namespace platform

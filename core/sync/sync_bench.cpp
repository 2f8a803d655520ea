// Costs of the thread toolkit: a rendezvous hand-off between two threads, a request answered by a
// loop through its select, independent pairs of threads side by side, and building and polling a
// select on its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/sync/select.h"

namespace core::sync {
namespace {

using namespace std::chrono_literals;

// One value to a partner thread and one back: two rendezvous hand-offs per iteration.
void BM_ChannelRoundTrip(benchmark::State& state) {
    Channel<int> ping, pong;
    std::jthread partner([&] {
        while (auto v = ping.Receive()) pong.Send(*v);
    });
    for (auto _ : state) {
        ping.Send(1);
        benchmark::DoNotOptimize(pong.Receive());
    }
    ping.Close();
}
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime();

// A request with its reply slot, served by a loop that waits in a select of four cases (requests,
// stop, a timer and a ticker that do not fire), as a connector's loop does.
void BM_SelectLoopRequest(benchmark::State& state) {
    struct Request {
        int value;
        Reply<int> reply;
    };
    Channel<Request> requests;
    Channel<bool> stop;
    std::jthread loop([&] {
        Timer timer;
        timer.Arm(1h);
        Ticker ticker(1h);
        for (bool running = true; running;) {
            Select()
                .Recv(requests, [](Request r) { r.reply.Set(r.value + 1); })
                .Recv(stop, [&](bool) { running = false; })
                .On(timer)
                .On(ticker)
                .Wait();
        }
    });
    for (auto _ : state) {
        Request request{1, Reply<int>()};
        requests.Send(request);
        benchmark::DoNotOptimize(request.reply.Wait());
    }
    stop.Send(true);
}
BENCHMARK(BM_SelectLoopRequest)->UseRealTime();

// Independent users: each benchmark thread and a partner of its own make a pair with channels of
// its own, sharing nothing with the other pairs; 1 to 64 pairs at once. "per_pair" is the round
// trips per second of one pair, "items_per_second" those of all pairs together. Waits that share
// nothing should not slow one another down (up to the number of cores); a drop of per_pair as the
// pairs grow shows a lock that they do share.
//
// One pair: the benchmark thread sends to the partner that `echo(ping, pong)` runs and takes the
// value back, a round trip per iteration.
template <typename Echo>
void RunPair(benchmark::State& state, Echo echo) {
    Channel<int> ping, pong;
    std::jthread partner([&] { echo(ping, pong); });
    for (auto _ : state) {
        ping.Send(1);
        benchmark::DoNotOptimize(pong.Receive());
    }
    ping.Close();
    state.SetItemsProcessed(state.iterations());
    state.counters["per_pair"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

// The partner echoes with a plain Receive and Send.
void BM_IndependentPairsRoundTrip(benchmark::State& state) {
    RunPair(state, [](Channel<int>& ping, Channel<int>& pong) {
        while (auto v = ping.Receive()) pong.Send(*v);
    });
}
BENCHMARK(BM_IndependentPairsRoundTrip)->ThreadRange(1, 64)->UseRealTime();

// The partner is a loop waiting in a select with a ticker and a timer of its own (that do not fire
// during the run), as a connector's loop does.
void BM_IndependentSelectLoops(benchmark::State& state) {
    RunPair(state, [](Channel<int>& ping, Channel<int>& pong) {
        Timer timer;
        timer.Arm(1h);
        Ticker ticker(1h);
        for (bool running = true; running;) {
            Select()
                .Recv(ping,
                      [&](std::optional<int> v) {
                          running = v.has_value();
                          if (v) pong.Send(*v);
                      })
                .On(timer)
                .On(ticker)
                .Wait();
        }
    });
}
BENCHMARK(BM_IndependentSelectLoops)->ThreadRange(1, 64)->UseRealTime();

// Building a four-case select and finding nothing ready: the select's own overhead.
void BM_SelectPollNothingReady(benchmark::State& state) {
    Channel<int> a, b;
    Timer timer;
    Ticker ticker(1h);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Select().Recv(a, [](int) {}).Recv(b, [](int) {}).On(timer).On(ticker).Poll());
    }
}
BENCHMARK(BM_SelectPollNothingReady);

}  // namespace
}  // namespace core::sync

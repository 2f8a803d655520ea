// Costs of the thread toolkit: a rendezvous hand-off between two threads, a request answered by a
// loop through its select, and building and polling a select on its own.
#include <benchmark/benchmark.h>

#include <chrono>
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

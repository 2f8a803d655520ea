// The JPS connector's per-datagram work, without sockets or threads.
//
//   receive: check + decode one 808-byte datagram, store its 40 frames in the receive buffer,
//            and take them out again as five 20 ms packets (as play-out does).
//   send:    store five 20 ms packets in the send buffer, take 100 ms out, encode it and build
//            the 808-byte datagram.
#include <benchmark/benchmark.h>

#include <vector>

#include "bridge/jps/datagram.h"
#include "bridge/jps/jitter_buffer.h"
#include "bridge/jps/state.h"

namespace bridge::jps {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> audioDatagram() {
    std::vector<std::uint8_t> d(DatagramLen);
    const std::uint8_t header[HeaderLen] = {0, 5, 0, 5, 1, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), d.begin());
    for (std::size_t i = HeaderLen; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 37);
    return d;
}

void BM_ReceiveDatagram(benchmark::State& state) {
    const std::vector<std::uint8_t> datagram = audioDatagram();
    JitterBuffer buffer(10, PacketDuration, FrameDuration);
    for (auto _ : state) {
        auto [packet, err] = parseJpsPacket(datagram);
        benchmark::DoNotOptimize(buffer.PushPacket(&*packet));
        for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(buffer.PopPacket(20ms));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveDatagram);

void BM_CheckAndDecodeOnly(benchmark::State& state) {
    const std::vector<std::uint8_t> datagram = audioDatagram();
    for (auto _ : state) benchmark::DoNotOptimize(parseJpsPacket(datagram));
}
BENCHMARK(BM_CheckAndDecodeOnly);

// `rate` and `channels` of the link's packets: 8 kHz mono (from another JPS unit) or 48 kHz
// stereo (the most a Channel API stream brings).
void BM_SendDatagram(benchmark::State& state) {
    const auto rate = static_cast<std::int32_t>(state.range(0));
    const auto channels = static_cast<std::int32_t>(state.range(1));
    const std::vector<std::int16_t> samples(static_cast<std::size_t>(rate / 50 * channels), 1000);
    JitterBuffer buffer(10, PacketDuration, FrameDuration);
    std::uint8_t counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            core::PcmPacket p(samples, channels, rate);  // the link's packet, made by its sender
            benchmark::DoNotOptimize(buffer.PushPacket(&p));
        }
        std::optional<core::PcmPacket> out = buffer.PopPacket(PacketDuration);
        benchmark::DoNotOptimize(generateJpsPacket(counter, &*out));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendDatagram)->Args({8000, 1})->Args({48000, 2});

}  // namespace
}  // namespace bridge::jps

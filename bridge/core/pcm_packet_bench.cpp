#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bridge/core/pcm_packet.h"

namespace bridge::core {
namespace {

// 20 ms of a sawtooth, interleaved over `channels`.
std::vector<int16_t> Samples20ms(int32_t rate, int32_t channels) {
    std::vector<int16_t> data(static_cast<std::size_t>(rate / 50 * channels));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(i * 97);
    return data;
}

// Each iteration converts a fresh packet; building it (one copy of the samples) is inside the
// measured time, as it is in the connectors, which make a packet per received frame.
template <typename Convert>
void RunConversion(benchmark::State& state, int32_t rate, int32_t channels, Convert convert) {
    const std::vector<int16_t> input = Samples20ms(rate, channels);
    for (auto _ : state) {
        PcmPacket p(input, channels, rate);
        auto err = convert(p);
        benchmark::DoNotOptimize(p.GetData()->data());
        if (err) state.SkipWithError(err.Text().c_str());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

// Only doubling exists, so 48 kHz is reached from 12 kHz, not from 8 kHz.
void BM_Upsample8kTo16k(benchmark::State& state) {
    RunConversion(state, 8000, 1, [](PcmPacket& p) { return p.Upsample(16000); });
}
BENCHMARK(BM_Upsample8kTo16k);

void BM_Upsample12kTo48k(benchmark::State& state) {
    RunConversion(state, 12000, 1, [](PcmPacket& p) {
        auto err = p.Upsample(24000);
        return err ? err : p.Upsample(48000);
    });
}
BENCHMARK(BM_Upsample12kTo48k);

void BM_Downsample48kTo8k(benchmark::State& state) {
    RunConversion(state, 48000, 1, [](PcmPacket& p) { return p.Downsample(8000); });
}
BENCHMARK(BM_Downsample48kTo8k);

void BM_ConvertToMonoStereo48k(benchmark::State& state) {
    RunConversion(state, 48000, 2, [](PcmPacket& p) { return p.ConvertToMono(); });
}
BENCHMARK(BM_ConvertToMonoStereo48k);

// What the JPS side does with a 48 kHz stereo stream: down to 8 kHz, then mono.
void BM_Stereo48kTo8kMono(benchmark::State& state) {
    RunConversion(state, 48000, 2, [](PcmPacket& p) {
        auto err = p.Downsample(8000);
        return err ? err : p.ConvertToMono();
    });
}
BENCHMARK(BM_Stereo48kTo8kMono);

}  // namespace
}  // namespace bridge::core

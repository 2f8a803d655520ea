// CPU per Channel API audio frame, against bare libopus on the same frames in the same run:
// the connector's outgoing path (encode and build the binary audio packet) and its incoming
// path (tell the frame from a command, decode it to a PcmPacket). The ratios
// BM_ConnectorEncode / BM_OpusEncode and BM_ConnectorDecode / BM_OpusDecode are the figures.
// BM_ConnectorFootprint reports the resident memory and threads of idle connected connectors.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include "bridge/core/config.h"
#include "bridge/core/link.h"
#include "bridge/core/logs.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/core/service.h"
#include "bridge/kylto/audio.h"
#include "bridge/kylto/client.h"
#include "bridge/kylto/response.h"
#include "platform/read_file.h"

namespace bridge::kylto {
namespace {

constexpr int Rate = 8000;
constexpr int FrameSamples = 160;  // 20 ms, as the JPS connector hands them over
constexpr int Frames = 50;         // one second of speech-like audio, cycled

// Builds Frames frames of FrameSamples samples; t runs on across frame boundaries, so frame 1
// starts at t = 160 / 8000 = 0.02 s and the 50 frames join into one continuous second.
std::vector<std::vector<std::int16_t>> frames() {
    std::vector<std::vector<std::int16_t>> out(Frames);
    for (int f = 0; f < Frames; ++f) {
        for (int i = 0; i < FrameSamples; ++i) {
            double t = static_cast<double>(f * FrameSamples + i) / Rate;
            // A 300 Hz tone of amplitude 6000 plus an 1100 Hz tone of amplitude 2000 whose level
            // swings slowly with sin(7t); the peak of at most 8000 stays inside the int16 range.
            double v = 6000 * std::sin(2 * std::numbers::pi * 300 * t) +
                       2000 * std::sin(2 * std::numbers::pi * 1100 * t) * std::sin(t * 7);
            out[f].push_back(static_cast<std::int16_t>(v));
        }
    }
    return out;
}

// Packets from one encoder fed the frames in order, so each depends on the state the frames before
// it left, as in a live stream.
std::vector<std::vector<std::uint8_t>> encoded(const std::vector<std::vector<std::int16_t>>& pcm) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(Rate, 1, OPUS_APPLICATION_VOIP, &err);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& f : pcm) {
        std::vector<std::uint8_t> packet(FrameSamples);
        // The FrameSamples-byte buffer is also passed as the largest packet allowed; the resize
        // trims it to the returned length.
        int n = opus_encode(enc, f.data(), FrameSamples, packet.data(), FrameSamples);
        packet.resize(static_cast<std::size_t>(n));
        out.push_back(std::move(packet));
    }
    opus_encoder_destroy(enc);
    return out;
}

// A socket that takes every write and never delivers anything.
class NullWebSocket final : public WebSocket {
  public:
    // Blocks until Close instead of returning at once, so a reader waits idle rather than
    // spinning, and then reports an error so it stops.
    std::pair<Message, Error> Read() override {
        std::unique_lock lock(mutex_);
        closedCv_.wait(lock, [&] { return closed_; });
        return {{}, Error("closed")};
    }
    Error WriteText(std::string_view) override { return {}; }
    Error WriteBinary(std::span<const std::uint8_t> data) override {
        // Keeps the compiler from dropping the work that built the packet as unused.
        benchmark::DoNotOptimize(data.data());
        return {};
    }
    Error Close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        closedCv_.notify_all();
        return {};
    }

  private:
    std::mutex mutex_;
    std::condition_variable closedCv_;
    bool closed_ = false;
};

// Points the logger at a per-process file for one benchmark; the destructor closes the logger
// before deleting the file.
struct Logging {
    Logging() {
        ::bridge::core::AppConfiguration config;
        config.Log.LogFile = path;
        config.Log.MaxSizeMB = 100;
        ::bridge::core::LoggerUpdate(&config);
    }
    ~Logging() {
        ::bridge::core::LoggerClose();
        std::filesystem::remove(path);
    }
    std::string path = "/tmp/durovoviriv-bench-kylto-" + std::to_string(getpid()) + ".log";
};

// Baseline for the outgoing path: bare opus_encode on the same frames with the same settings (8
// kHz mono, VoIP) the connector's Encoder uses.
void BM_OpusEncode(benchmark::State& state) {
    auto pcm = frames();
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(Rate, 1, OPUS_APPLICATION_VOIP, &err);
    std::vector<std::uint8_t> out(FrameSamples);
    int i = 0;
    for (auto _ : state) {
        // i++ % Frames cycles the frames, so iteration 50 reuses frame 0 while the encoder keeps
        // its state.
        int n = opus_encode(enc, pcm[i++ % Frames].data(), FrameSamples, out.data(), FrameSamples);
        benchmark::DoNotOptimize(n);
    }
    opus_encoder_destroy(enc);
}
BENCHMARK(BM_OpusEncode);

// Times sendPcmPacket, which encodes a frame and writes the binary packet to the NullWebSocket:
// encoding, packet building and the write call, but no network.
void BM_ConnectorEncode(benchmark::State& state) {
    Logging logging;
    auto raw = frames();
    std::vector<PcmPacket> pcm;
    for (auto& f : raw) pcm.emplace_back(f, 1, Rate);
    ::bridge::core::KyltoConfig config;
    ClientCore core("bench Kylto", config, {}, ::core::sync::SteadyClock(), {});
    NullWebSocket ws;
    ClientContext ctx(ws, ::core::sync::SteadyClock());
    ClientState clientState;
    // The encoder and stream id are set by hand, without a logon or stream start.
    ctx.encoder = Encoder::Create(Rate, 1).first;
    ctx.sendStreamId = 42;
    int i = 0;
    for (auto _ : state) {
        Error err = sendPcmPacket(core, ctx, clientState, pcm[i++ % Frames]);
        benchmark::DoNotOptimize(err);
    }
}
BENCHMARK(BM_ConnectorEncode);

void BM_OpusDecode(benchmark::State& state) {
    auto packets = encoded(frames());
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(Rate, 1, &err);
    // Room for 320 samples, the same as decodeCapacity gives for 8 kHz mono 20 ms, so both decode
    // benchmarks offer the same buffer.
    std::vector<std::int16_t> out(FrameSamples * 2);
    int i = 0;
    for (auto _ : state) {
        const auto& p = packets[i++ % Frames];
        int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), out.data(),
                            FrameSamples * 2, 0);
        benchmark::DoNotOptimize(n);
    }
    opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusDecode);

void BM_ConnectorDecode(benchmark::State& state) {
    Logging logging;
    std::vector<std::string> messages;
    for (const auto& p : encoded(frames())) {
        // A header laid out as putPacketHeader writes it; a message starting with this byte is not
        // JSON, so parseResponse refuses it, as one Response test case shows.
        std::string m = "\x01\x00\x00\x00\x05\x00\x00\x00\x01";
        // Pads or cuts the literal to PacketHeaderLen so the Opus payload always begins right
        // after the header.
        m.resize(PacketHeaderLen, '\x01');
        m.append(p.begin(), p.end());
        messages.push_back(std::move(m));
    }
    ::bridge::core::KyltoConfig config;
    ClientCore core("bench Kylto", config, {}, ::core::sync::SteadyClock(), {});
    NullWebSocket ws;
    ClientContext ctx(ws, ::core::sync::SteadyClock());
    ClientState clientState;
    // The format decodePcmPacket derives its decode capacity from, matching the 8 kHz mono 20 ms
    // frames.
    ctx.audioFmt = OpusStreamFormat{Rate, 1, 20};
    ctx.decoder = Decoder::Create(Rate, 1).first;
    int i = 0;
    for (auto _ : state) {
        const std::string& m = messages[i++ % Frames];
        auto command = parseResponse(m);  // every frame is first tried as a command
        benchmark::DoNotOptimize(command);
        auto packet = decodePcmPacket(core, ctx, clientState, m);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_ConnectorDecode);

// Resident memory: the "VmRSS" line of /proc/self/status, in kB; and the thread count.
std::pair<long, long> footprint() {
    std::istringstream status(platform::ReadProcFile("/proc/self/status"));
    std::string key;
    long rss = 0, threads = 0;
    // Every token is tried as a key; the number after "VmRSS:" or "Threads:" is read, and the "kB"
    // unit is skipped as one more key. A missing line leaves its value at 0.
    while (status >> key) {
        if (key == "VmRSS:") status >> rss;
        if (key == "Threads:") status >> threads;
    }
    return {rss, threads};
}

void BM_ConnectorFootprint(benchmark::State& state) {
    Logging logging;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ::bridge::core::AppConfiguration empty;
        // Made before the first measurement, so the service's own memory and threads are not
        // counted against the connectors.
        auto service = ::bridge::core::NewBridgeService(empty).first;
        // Sized up front and never resized, so configs[i] and readers[i] keep their addresses
        // while the clients given them exist.
        std::vector<::bridge::core::ConnectorConfig> configs(n);
        std::vector<::bridge::core::PacketReader> readers(n);
        std::vector<std::unique_ptr<Client>> clients;
        auto before = footprint();
        ::core::sync::ManualClock clock;
        for (int i = 0; i < n; ++i) {
            configs[i].Name = "bench";
            ClientOptions options;
            options.clock = &clock;
            options.dial = [](const std::string&, const DialOptions&) {
                return std::pair<std::unique_ptr<WebSocket>, Error>(
                    std::make_unique<NullWebSocket>(), Error());
            };
            clients.push_back(
                std::make_unique<Client>(*service, configs[i], readers[i], std::move(options)));
        }
        // Waits until all n clients sleep on the ManualClock, so none misses the advance and stays
        // unconnected.
        clock.WaitForSleepers(n);
        clock.Advance(std::chrono::seconds(2));  // every connector connects and logs on
        // Each connection runs a reader and an event loop once its logon is sent.
        auto after = footprint();
        // Polls every 10 ms for at most 500 tries (5 s) until threads grew by at least 3 per
        // connector; the counters are then taken as they stand.
        for (int tries = 0; tries < 500 && after.second < before.second + 3 * n; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            after = footprint();
        }
        // Growth since `before` divided by n; with n = 50, 5000 kB more reads as 100 kB per
        // connector.
        state.counters["rss_kB_per_connector"] =
            static_cast<double>(after.first - before.first) / n;
        state.counters["threads_per_connector"] =
            static_cast<double>(after.second - before.second) / n;
        for (auto& c : clients) c->Stop({});
    }
}
// Arg(50) is n; a single iteration, since each one creates and connects all 50 connectors.
BENCHMARK(BM_ConnectorFootprint)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bridge::kylto

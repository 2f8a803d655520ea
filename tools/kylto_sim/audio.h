// Audio for the simulators and the tests that check them: 16-bit PCM clips, WAV files,
// generated test signals, Opus through libopus, and the measures that tell whether audio
// came through a lossy path intact (level and correlation, never bytes).
//
// Value types and pure functions; an encoder or decoder belongs to one thread at a time.
#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kylto_sim {

// Interleaved signed 16-bit samples.
struct Pcm {
    int sampleRate = 0;
    int channels = 1;
    std::vector<std::int16_t> samples;

    double seconds() const {
        return sampleRate > 0 ? double(samples.size()) / channels / sampleRate : 0;
    }
};

// A sine tone.
Pcm tone(double hz, int ms, int sampleRate, int channels = 1, double amplitude = 0.5);
// A linear sweep from `fromHz` to `toHz`: its correlation with a delayed copy peaks at one lag
// only, which a steady tone does not.
Pcm sweep(double fromHz, double toHz, int ms, int sampleRate, double amplitude = 0.5);

// A RIFF WAVE file of 16-bit PCM; the error text says what is wrong with any other file.
std::optional<Pcm> readWav(const std::filesystem::path& path, std::string* error = nullptr);
bool writeWav(const std::filesystem::path& path, const Pcm& pcm);

// Root mean square relative to full scale, in dB (-inf for silence).
double levelDb(std::span<const std::int16_t> samples);
// The largest normalised cross-correlation of `got` against `want` over the lags -maxLag to
// maxLag samples, on the part where they overlap (`got` may be delayed, or may have lost its
// head). 1 means the same waveform at some shift.
double bestCorrelation(std::span<const std::int16_t> want, std::span<const std::int16_t> got,
                       std::size_t maxLag);
// The share of the 250 ms windows of `want` (8 kHz) that `heard` holds within 300 ms of their
// place, with a correlation of 0.8 or more: a lost packet spoils one window, a wrong or garbled
// signal spoils them all.
double windowsHeard(std::span<const std::int16_t> want, std::span<const std::int16_t> heard);
// How often the louder of two tones changes from one 20 ms window of `samples` (8 kHz) to the
// next: once for one talker after the other, about once a window for two talkers mixed 20 ms
// at a time. Windows below -40 dBFS (gaps) are left out. Tones that are multiples of 50 Hz make
// whole cycles in a window, so neither shows at the other's frequency.
int toneSwitches(std::span<const std::int16_t> samples, double hzA, double hzB);
// The first channel of interleaved samples.
std::vector<std::int16_t> firstChannel(const Pcm& pcm);
// `samples` with every sample scaled toward `rate` by linear interpolation (for comparing
// clips of different rates).
std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int fromRate, int toRate);

class OpusEncoderHandle {
  public:
    // Nothing when libopus refuses the rate or channel count.
    static std::unique_ptr<OpusEncoderHandle> create(int sampleRate, int channels,
                                                     std::string* error = nullptr);
    ~OpusEncoderHandle();
    // One frame of interleaved samples to one Opus packet; empty on failure.
    std::vector<std::uint8_t> encode(std::span<const std::int16_t> frame);

  private:
    OpusEncoderHandle(OpusEncoder* encoder, int channels)
        : encoder_(encoder), channels_(channels) {}
    OpusEncoder* encoder_;  // owned
    int channels_;
};

class OpusDecoderHandle {
  public:
    static std::unique_ptr<OpusDecoderHandle> create(int sampleRate, int channels,
                                                     std::string* error = nullptr);
    ~OpusDecoderHandle();
    // One Opus packet to interleaved samples; nothing on failure.
    std::optional<std::vector<std::int16_t>> decode(std::span<const std::uint8_t> packet);

  private:
    OpusDecoderHandle(OpusDecoder* decoder, int sampleRate, int channels)
        : decoder_(decoder), sampleRate_(sampleRate), channels_(channels) {}
    OpusDecoder* decoder_;  // owned
    int sampleRate_;
    int channels_;
};

}  // namespace kylto_sim

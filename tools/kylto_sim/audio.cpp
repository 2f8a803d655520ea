/*
 * Makes test signals, reads and writes 16-bit PCM WAV files, and measures audio by level and
 * waveform, never by byte equality. The generators and resample round through clampSample, so
 * large values saturate instead of wrapping around int16. windowsHeard builds on bestCorrelation,
 * and toneSwitches combines levelDb with a Goertzel power estimate per 20 ms window. The Opus
 * handles create their libopus objects in create and destroy them in their destructors.
 */
#include "tools/kylto_sim/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>

namespace kylto_sim {

namespace {

// Rounds first and then clamps, so 32767.6 becomes 32768 and then 32767 instead of overflowing to
// -32768.
std::int16_t clampSample(double value) {
    return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

// Appends `value` low byte first; writeWav uses it with unsigned types only.
template <typename T>
void putLittle(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}

// Reads `size` bytes little-endian starting at `at`, with no bounds check; callers keep the range
// inside `bytes`.
std::uint32_t getLittle(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// Returns false so callers can write `return fail(...), std::nullopt` and set the error text in
// the same statement.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

Pcm tone(double hz, int ms, int sampleRate, int channels, double amplitude) {
    Pcm pcm{sampleRate, channels, {}};
    // Frame count truncates: 8000 Hz for 250 ms gives 2000 frames, and each frame's sample is
    // copied to every channel.
    std::size_t frames = std::size_t(sampleRate) * ms / 1000;
    pcm.samples.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        auto s = clampSample(amplitude * 32767 *
                             std::sin(2 * std::numbers::pi * hz * double(i) / sampleRate));
        for (int c = 0; c < channels; ++c) pcm.samples.push_back(s);
    }
    return pcm;
}

Pcm sweep(double fromHz, double toHz, int ms, int sampleRate, double amplitude) {
    Pcm pcm{sampleRate, 1, {}};
    std::size_t frames = std::size_t(sampleRate) * ms / 1000;
    double seconds = ms / 1000.0;
    for (std::size_t i = 0; i < frames; ++i) {
        double t = double(i) / sampleRate;
        // The phase is the integral of a frequency rising linearly from fromHz at t = 0 to toHz at
        // t = seconds; for 200 to 3000 Hz over 1 s, the frequency at 0.5 s is 1600 Hz.
        double phase =
            2 * std::numbers::pi * (fromHz * t + (toHz - fromHz) * t * t / (2 * seconds));
        pcm.samples.push_back(clampSample(amplitude * 32767 * std::sin(phase)));
    }
    return pcm;
}

std::optional<Pcm> readWav(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot open " + path.string()), std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A RIFF file begins with a 12-byte header: the tag, an overall size that is ignored here, and
    // the form type.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return fail(error, "not a RIFF WAVE file"), std::nullopt;
    }
    Pcm pcm;
    bool haveFormat = false;
    // Walks the chunks, each an 8-byte id and size followed by its body; chunks with any other id,
    // and a data chunk that comes before the format chunk, are skipped.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::string id = bytes.substr(at, 4);
        std::size_t size = getLittle(bytes, at + 4, 4);
        std::size_t body = at + 8;
        // A chunk that claims more bytes than the file holds is cut to what is there, so a
        // truncated file still yields the samples present.
        if (body + size > bytes.size()) size = bytes.size() - body;
        if (id == "fmt " && size >= 16) {
            // The format tag must be 1 (PCM) and the bits per sample, at offset 14, must be 16.
            if (getLittle(bytes, body, 2) != 1 || getLittle(bytes, body + 14, 2) != 16) {
                return fail(error, "only 16-bit PCM WAV files are supported"), std::nullopt;
            }
            pcm.channels = int(getLittle(bytes, body + 2, 2));
            pcm.sampleRate = int(getLittle(bytes, body + 4, 4));
            haveFormat = true;
        } else if (id == "data" && haveFormat) {
            // size / 2 drops a trailing odd byte.
            pcm.samples.resize(size / 2);
            std::memcpy(pcm.samples.data(), bytes.data() + body, pcm.samples.size() * 2);
            // A format chunk with zero channels is rejected here, once its data chunk has been
            // found.
            if (pcm.channels < 1) return fail(error, "no channels"), std::nullopt;
            return pcm;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
        at = body + size + (size & 1);
    }
    return fail(error, "no format or data chunk"), std::nullopt;
}

bool writeWav(const std::filesystem::path& path, const Pcm& pcm) {
    std::uint32_t dataSize = std::uint32_t(pcm.samples.size() * 2);
    std::string out = "RIFF";
    // The RIFF size counts everything after these 8 bytes: "WAVE", the 24-byte fmt chunk and the
    // 8-byte data header make 36, plus the samples.
    putLittle<std::uint32_t>(out, 36 + dataSize);
    out += "WAVEfmt ";
    putLittle<std::uint32_t>(out, 16);
    putLittle<std::uint16_t>(out, 1);
    putLittle<std::uint16_t>(out, std::uint16_t(pcm.channels));
    putLittle<std::uint32_t>(out, std::uint32_t(pcm.sampleRate));
    // Byte rate and block align for 2-byte samples: 16000 Hz stereo gives 64000 bytes per second
    // and 4 bytes per frame.
    putLittle<std::uint32_t>(out, std::uint32_t(pcm.sampleRate * pcm.channels * 2));
    putLittle<std::uint16_t>(out, std::uint16_t(pcm.channels * 2));
    putLittle<std::uint16_t>(out, 16);
    out += "data";
    putLittle<std::uint32_t>(out, dataSize);
    // Samples are appended in host byte order.
    out.append(reinterpret_cast<const char*>(pcm.samples.data()), dataSize);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), std::streamsize(out.size()));
    // True only when the file opened and the whole write went through.
    return bool(file);
}

double levelDb(std::span<const std::int16_t> samples) {
    if (samples.empty()) return -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (auto s : samples) sum += double(s) * s;
    // Relative to 32768, a sine with amplitude 0.5 has an RMS of about 0.354, which is about -9
    // dB.
    double rms = std::sqrt(sum / double(samples.size())) / 32768.0;
    return rms > 0 ? 20 * std::log10(rms) : -std::numeric_limits<double>::infinity();
}

namespace {

// The power of `hz` in `window` at 8 kHz (Goertzel).
double powerAt(std::span<const std::int16_t> window, double hz) {
    // The rate is fixed at 8000 Hz; only this coefficient depends on `hz`.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 8000);
    double s1 = 0, s2 = 0;
    for (auto x : window) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // This is the squared magnitude at `hz` after the whole window; callers only compare two such
    // values.
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

}  // namespace

int toneSwitches(std::span<const std::int16_t> samples, double hzA, double hzB) {
    constexpr std::size_t Window = 160;  // 20 ms
    int switches = 0;
    int last = -1;  // the louder tone of the last window heard
    // Trailing samples too few for a whole window are ignored.
    for (std::size_t at = 0; at + Window <= samples.size(); at += Window) {
        auto window = samples.subspan(at, Window);
        // Quiet windows leave `last` unchanged, so a change of talker across a gap still counts,
        // and counts only once.
        if (levelDb(window) < -40) continue;
        // On equal power the window counts as tone A.
        const int louder = powerAt(window, hzA) >= powerAt(window, hzB) ? 0 : 1;
        if (last >= 0 && louder != last) ++switches;
        last = louder;
    }
    return switches;
}

double bestCorrelation(std::span<const std::int16_t> want, std::span<const std::int16_t> got,
                       std::size_t maxLag) {
    // At lag d, got[i + d] is compared with want[i]; a negative d means got starts late in
    // want (its head was lost).
    double best = 0;
    // Every lag from -maxLag to maxLag is tried on its own overlap, so the cost grows with maxLag
    // times the clip length.
    auto limit = static_cast<long>(maxLag);
    for (long lag = -limit; lag <= limit; ++lag) {
        std::size_t w = lag < 0 ? std::size_t(-lag) : 0;
        std::size_t g = lag > 0 ? std::size_t(lag) : 0;
        // Lags that leave no overlap are skipped.
        if (w >= want.size() || g >= got.size()) continue;
        std::size_t n = std::min(want.size() - w, got.size() - g);
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double x = want[w + i], y = got[g + i];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        // The means are not removed, and overlaps where either side is silent are skipped; `best`
        // starts at 0, so anti-correlation or no usable lag returns 0.
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

std::vector<std::int16_t> firstChannel(const Pcm& pcm) {
    std::vector<std::int16_t> out;
    // Takes every channels-th sample, starting at index 0.
    for (std::size_t i = 0; i < pcm.samples.size(); i += std::size_t(pcm.channels)) {
        out.push_back(pcm.samples[i]);
    }
    return out;
}

std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int fromRate,
                                   int toRate) {
    // Empty input, or equal rates, returns a plain copy.
    if (samples.empty() || fromRate == toRate) return {samples.begin(), samples.end()};
    // The output length scales with the rate ratio: 320 samples from 16000 to 8000 Hz give 160.
    std::size_t n = samples.size() * std::size_t(toRate) / std::size_t(fromRate);
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The source position of output sample i: from 8000 to 16000 Hz, i = 1 falls at 0.5,
        // halfway between the first two samples.
        double pos = double(i) * fromRate / toRate;
        auto j = std::size_t(pos);
        double frac = pos - double(j);
        // Both indices are clamped to the last sample, so the output's tail repeats it instead of
        // reading past the end.
        double a = samples[std::min(j, samples.size() - 1)];
        double b = samples[std::min(j + 1, samples.size() - 1)];
        out[i] = clampSample(a + (b - a) * frac);
    }
    return out;
}

std::unique_ptr<OpusEncoderHandle> OpusEncoderHandle::create(int sampleRate, int channels,
                                                             std::string* error) {
    int code = OPUS_OK;
    // The encoder is set up for voice.
    OpusEncoder* encoder = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_VOIP, &code);
    if (code != OPUS_OK || !encoder) {
        if (error) *error = opus_strerror(code);
        return nullptr;
    }
    return std::unique_ptr<OpusEncoderHandle>(new OpusEncoderHandle(encoder, channels));
}

OpusEncoderHandle::~OpusEncoderHandle() {
    opus_encoder_destroy(encoder_);
}

std::vector<std::uint8_t> OpusEncoderHandle::encode(std::span<const std::int16_t> frame) {
    // 4000 bytes is the buffer given to opus_encode; a negative result, which is an error code,
    // leaves the packet empty.
    std::vector<std::uint8_t> out(4000);
    // opus_encode takes samples per channel, so 320 mono samples at 16 kHz are one 20 ms frame.
    int n = opus_encode(encoder_, frame.data(), int(frame.size()) / channels_, out.data(),
                        opus_int32(out.size()));
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

std::unique_ptr<OpusDecoderHandle> OpusDecoderHandle::create(int sampleRate, int channels,
                                                             std::string* error) {
    int code = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(sampleRate, channels, &code);
    if (code != OPUS_OK || !decoder) {
        if (error) *error = opus_strerror(code);
        return nullptr;
    }
    return std::unique_ptr<OpusDecoderHandle>(new OpusDecoderHandle(decoder, sampleRate, channels));
}

OpusDecoderHandle::~OpusDecoderHandle() {
    opus_decoder_destroy(decoder_);
}

std::optional<std::vector<std::int16_t>> OpusDecoderHandle::decode(
    std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    // Room for the longest Opus packet, 120 ms.
    int capacity = sampleRate_ * 120 / 1000;
    std::vector<std::int16_t> out(std::size_t(capacity) * channels_);
    int n =
        opus_decode(decoder_, packet.data(), opus_int32(packet.size()), out.data(), capacity, 0);
    // Error codes, and a packet that decodes to nothing, both give nullopt.
    if (n <= 0) return std::nullopt;
    out.resize(std::size_t(n) * channels_);
    return out;
}

double windowsHeard(std::span<const std::int16_t> want, std::span<const std::int16_t> heard) {
    // At 8 kHz, 2000 samples are 250 ms and a slack of 2400 samples is 300 ms.
    const std::size_t window = 2000, slack = 2400;
    std::size_t found = 0, windows = 0;
    for (std::size_t at = 0; at + window <= want.size(); at += window, ++windows) {
        auto part = want.subspan(at, window);
        // The search range runs from `slack` before the window to `slack` after its end, clamped
        // to both ends of `heard`.
        std::size_t from = at > slack ? at - slack : 0;
        // A window whose search range cannot hold it still counts toward `windows`, so audio cut
        // short lowers the share.
        if (from + window > heard.size()) continue;
        std::size_t to = std::min(at + slack + window, heard.size());
        // With maxLag set to the range length minus the window, the non-negative lags slide the
        // window across the whole range; negative lags compare only a shorter tail of the window.
        if (bestCorrelation(part, heard.subspan(from, to - from), to - from - window) >= 0.8) {
            ++found;
        }
    }
    // Returns 0 when `want` holds no whole window.
    return windows ? double(found) / double(windows) : 0;
}

}  // namespace kylto_sim

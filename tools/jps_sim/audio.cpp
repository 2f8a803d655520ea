/*
 * Makes sine tones and reads and writes mono 16-bit 8 kHz PCM WAV files. ReadWav loads the whole
 * file, walks the RIFF chunks after the 12-byte header, checks the format chunk, and decodes the
 * first data chunk that follows it. WriteWav builds the 44-byte header and the samples in one
 * string and writes it in one go. The little-endian helpers fix the byte order, so the result does
 * not depend on the host's.
 */
#include "tools/jps_sim/audio.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#include "tools/jps_sim/datagram.h"

namespace jps_sim {

using core::util::Error;

namespace {

// WAV fields are little-endian.
std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened before its shift because p[3] alone promotes to int, and a value of
    // 128 or more shifted by 24 would not fit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

}  // namespace

Samples Tone(double hz, std::chrono::milliseconds length, int amplitude) {
    // Integer division gives whole samples: 20 ms is 20 * 8000 / 1000 = 160 samples.
    Samples s(std::size_t(length.count()) * kSampleRate / 1000);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Sample i is the sine at time i / 8000 s, rounded to the nearest integer.
        s[i] = std::int16_t(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / kSampleRate)));
    }
    return s;
}

Error ReadWav(const std::filesystem::path& path, Samples& samples) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(fmt::format("cannot open {}", path.string()));
    std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    auto bad = [&](const std::string& why) {
        return Error(fmt::format("{} is not a usable WAV file: {}", path.string(), why));
    };
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
        std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
        return bad("no RIFF/WAVE header");
    }
    bool haveFormat = false;
    // The loop condition keeps each chunk's 8-byte id and size inside the data.
    for (std::size_t at = 12; at + 8 <= data.size();) {
        const std::uint8_t* chunk = data.data() + at;
        std::size_t size = le32(chunk + 4);
        // Clamping lets a chunk that claims 100 bytes with only 40 left be read as 40.
        if (size > data.size() - at - 8) size = data.size() - at - 8;  // a truncated last chunk
        const std::uint8_t* body = chunk + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) return bad("short format chunk");
            // Offsets in the format chunk body: format tag at 0, channels at 2, rate at 4, bits
            // per sample at 14.
            int format = le16(body), channels = le16(body + 2), bits = le16(body + 14);
            std::uint32_t rate = le32(body + 4);
            if (format != 1 || channels != 1 || rate != kSampleRate || bits != 16) {
                return bad(
                    fmt::format("format {}, {} channel(s), {} Hz, {} bits; "
                                "need PCM (1), 1 channel, 8000 Hz, 16 bits",
                                format, channels, rate, bits));
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) return bad("data before format");
            // An odd last byte is dropped: a 9-byte data chunk gives 4 samples.
            samples.resize(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = std::int16_t(le16(body + 2 * i));
            }
            return {};
        }
        // RIFF bodies are padded to an even length, so a 5-byte chunk moves the cursor 8 + 5 + 1 =
        // 14 bytes.
        at += 8 + size + (size & 1);
    }
    return bad("no data chunk");
}

Error WriteWav(const std::filesystem::path& path, std::span<const std::int16_t> samples) {
    std::uint32_t bytes = std::uint32_t(samples.size() * 2);
    std::string out = "RIFF";
    // The RIFF size counts everything after its own 8 bytes: "WAVE" 4, format chunk 24, data
    // header 8, then the samples.
    put32(out, 36 + bytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, kSampleRate);
    put32(out, kSampleRate * 2);  // bytes per second
    put16(out, 2);                // bytes per sample frame
    put16(out, 16);               // bits per sample
    out += "data";
    put32(out, bytes);
    // The cast keeps the two's-complement bits, so -1 is written as FF FF.
    for (std::int16_t s : samples) put16(out, std::uint16_t(s));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), std::streamsize(out.size()));
    // The stream is closed before it is checked, so a failed final flush shows in its state.
    file.close();
    if (!file) return Error(fmt::format("cannot write {}", path.string()));
    return {};
}

}  // namespace jps_sim

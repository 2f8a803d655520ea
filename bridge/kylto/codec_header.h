// The codec header of an Opus stream.
//
// Four bytes, the same layout in both directions (the "codec_header" key of start_stream and of
// on_stream_start, in base64 with the standard alphabet and "=" padding, core/util/base64.h):
//
//   offset 0, 2 bytes: sample rate in Hz, unsigned 16-bit, little-endian
//   offset 2, 1 byte:  Opus frames per packet
//   offset 3, 1 byte:  duration of one frame in whole milliseconds
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace bridge::kylto {

inline constexpr std::size_t CodecHeaderLen = 4;

// What an outgoing stream announces, from its first packet of `samples` samples (all channels
// together) at `sampleRate` Hz in `channelsNum` channels.
struct OutgoingFormat {
    std::array<std::uint8_t, CodecHeaderLen> header{};
    std::int32_t packetDuration = 0;  // frame milliseconds times the channel count
};

// The frame lasts m = (samples x 1000 / rate) / channels ms; one frame per packet. Only the low
// 8 bits of m fit the header. A rate or channel count of 0 or less gives m = 0.
OutgoingFormat outgoingFormatOf(std::size_t samples, std::int32_t sampleRate,
                                std::int32_t channelsNum);

}  // namespace bridge::kylto

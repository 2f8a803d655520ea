// The server's side of the Channel API wire format, written on its own for the simulator:
// the JSON responses and events it sends, the codec header, and the binary audio packet.
//
//   codec header (4 bytes, base64 in "codec_header"):
//     0..1 sample rate in Hz, little-endian; 2 Opus frames per packet; 3 frame duration in ms
//   binary audio packet:
//     0 packet type (1 = audio); 1..4 stream id, big-endian; 5..8 packet id, big-endian;
//     9.. one Opus packet
//
// "packet_duration" is the frame duration times the channel count; a client reads the
// channel count back as packet_duration / frame ms / frames per packet.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kylto_sim {

inline constexpr std::size_t AudioHeaderLen = 9;
inline constexpr std::uint8_t AudioPacketType = 1;

struct CodecHeader {
    int sampleRate = 0;
    int framesPerPacket = 1;
    int frameMs = 0;
};

std::string base64Encode(std::span<const std::uint8_t> bytes);
// Standard alphabet with "=" padding; nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

std::vector<std::uint8_t> codecHeaderBytes(const CodecHeader& header);
// The "codec_header" text of a stream.
std::string codecHeaderText(const CodecHeader& header);
// Nothing unless the text is base64 of at least 4 bytes.
std::optional<CodecHeader> parseCodecHeader(std::string_view text);

// The format a client announced with start_stream; nothing when it cannot be decoded
// (a bad header, a zero field, or a channel count other than 1 or 2).
struct StreamFormat {
    int sampleRate = 0;
    int channels = 0;
    int frameMs = 0;
};
std::optional<StreamFormat> streamFormat(std::string_view codecHeader, long long packetDuration);

struct AudioPacket {
    std::uint8_t type = 0;
    std::uint32_t streamId = 0;
    std::uint32_t packetId = 0;
    std::vector<std::uint8_t> opus;
};
std::vector<std::uint8_t> buildAudioPacket(std::uint32_t streamId, std::uint32_t packetId,
                                           std::span<const std::uint8_t> opus);
// An audio packet of 20 ms of a 300 Hz tone at 8 kHz mono, for sending a stream's packet out of
// turn (one of another stream, say); with `headerOnly` the 9-byte header alone.
std::vector<std::uint8_t> toneAudioPacket(std::uint32_t streamId, std::uint32_t packetId,
                                          bool headerOnly = false);
// Nothing for a message shorter than the header.
std::optional<AudioPacket> parseAudioPacket(std::span<const std::uint8_t> bytes);

// Responses and events, as compact JSON texts.
std::string logonResponse(long long seq, bool success, const std::string& error);
std::string startStreamResponse(long long seq, bool success, long long streamId,
                                const std::string& error);
std::string channelStatusEvent(const std::string& channel, const std::string& status);
std::string streamStartEvent(long long streamId, const std::string& codecHeader,
                             long long packetDuration);
std::string streamStopEvent(long long streamId);
// A message that names no event and carries an error text.
std::string serverErrorEvent(const std::string& error);

}  // namespace kylto_sim

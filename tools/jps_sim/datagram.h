// The datagrams a JPS radio-over-IP unit exchanges with the bridge, written from the unit's side.
//
// Every datagram starts with an 8-byte header, one byte per field:
//   0 packet number (any value; the unit counts up by one per datagram, wrapping at 256)
//   1 vocoder: 5 for G.711 mu-law
//   2 reserved, 0
//   3 frames count: 5 twenty-millisecond frames in an audio datagram, 0 in a header-only one
//   4 status: bit 0 set when the datagram carries audio
//   5-7 reserved, 0
// An audio datagram adds 800 mu-law codes (100 ms at 8 kHz mono, one code per sample): 808 bytes.
// A keepalive packet and an end packet are the same 8 bytes: the number, 5, then six zeros.
//
// This codec is the simulator's own and deliberately shares no code with the bridge's, so that a
// mistake in one shows up against the other. G.711 comes from spandsp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace jps_sim {

inline constexpr std::size_t kHeaderLen = 8;
inline constexpr std::size_t kSamplesPerDatagram = 800;  // 100 ms at 8 kHz
inline constexpr std::size_t kAudioDatagramLen = kHeaderLen + kSamplesPerDatagram;
inline constexpr std::uint8_t kVocoderMuLaw = 5;
inline constexpr std::uint8_t kFramesPerDatagram = 5;
inline constexpr int kSampleRate = 8000;

using Bytes = std::vector<std::uint8_t>;

// What a received datagram is, judged by the same rules the bridge applies to the unit's traffic.
enum class Kind {
    Audio,         // 808 bytes, vocoder 5, frames 5, status bit 0 set
    HeaderOnly,    // 8 bytes with frames count 0: a keepalive or an end packet
    AudioNoVoice,  // a well-formed 808-byte datagram with status bit 0 clear
    Short,         // fewer than 8 bytes
    Malformed,     // anything else
};

const char* KindName(Kind kind);
Kind Classify(std::span<const std::uint8_t> datagram);

// An audio datagram of exactly 800 samples, numbered `number`.
Bytes AudioDatagram(std::uint8_t number, std::span<const std::int16_t> samples);
// A keepalive or end packet numbered `number`.
Bytes HeaderOnlyDatagram(std::uint8_t number);

// G.711 mu-law, one code per sample, through spandsp.
Bytes EncodeMuLaw(std::span<const std::int16_t> samples);
std::vector<std::int16_t> DecodeMuLaw(std::span<const std::uint8_t> codes);

// The payload codes of an audio datagram (empty for any other kind).
std::span<const std::uint8_t> Payload(std::span<const std::uint8_t> datagram);

}  // namespace jps_sim

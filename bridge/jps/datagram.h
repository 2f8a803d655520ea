// The JPS datagram: an 8-byte header, and for audio 800 bytes of G.711 mu-law (100 ms at 8 kHz
// mono, one code per sample in time order).
//
//   byte 0     packet number: the sender's counter, 0 to 255 and round again; never examined
//   byte 1     vocoder: 5 (G.711 mu-law)
//   byte 2     reserved, 0
//   byte 3     frames count: 5 vocoder frames of 20 ms in an audio datagram, 0 in a keepalive
//   byte 4     status: 1 in an audio datagram (bit 0: carries audio), 0 in a keepalive
//   bytes 5-7  reserved, 0
//   bytes 8-   payload, audio datagrams only
//
// A keepalive packet and an end packet are the same 8 bytes: the number, 5, six zero bytes.
//
// Checking a received datagram, the first rule that applies decides:
//   shorter than 8 bytes                      no audio, no error
//   8 bytes, byte 3 is 0                      keepalive or end packet: no audio, no error
//   any length but 808                        "Not a JPS packet"
//   byte 1 is not 5, or byte 3 is not 5       "Audio format is not supported"
//   bit 0 of byte 4 clear                     no audio, no error
//   otherwise                                 800 samples, 8 kHz mono
//
// Thread-safety: pure functions; the packet counter belongs to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bridge/core/pcm_packet.h"
#include "core/util/error.h"

namespace bridge::jps {

inline constexpr std::size_t HeaderLen = 8;
inline constexpr std::uint8_t Vocoder = 5;
inline constexpr std::uint8_t FramesCount = 5;
inline constexpr std::size_t AudioDataLen = 800;  // 100 ms x 8000 Hz, one byte a sample
inline constexpr std::size_t DatagramLen = HeaderLen + AudioDataLen;

// Builds a datagram carrying `packetNum`, which then advances by one (255 wraps to 0): with a
// packet, an audio datagram of its samples (one code each; the send path passes 800 samples of
// 8 kHz mono, and rate and channels are not looked at); with none, a keepalive or end packet.
std::vector<std::uint8_t> generateJpsPacket(std::uint8_t& packetNum,
                                            const core::PcmPacket* pcmPacket);

// Checks a received datagram: its audio as a packet of 800 samples, 1 channel, 8000 Hz; none
// without error for a datagram that passed the check without audio; or the check's error.
std::pair<std::optional<core::PcmPacket>, ::core::util::Error> parseJpsPacket(
    std::span<const std::uint8_t> packet);

}  // namespace bridge::jps

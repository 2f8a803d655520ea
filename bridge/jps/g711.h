// G.711 mu-law: the JPS audio payload's coding, one byte per sample.
//
// A thin wrapper over spandsp's codec. The linear side is signed 16-bit PCM at full scale:
// decoding gives the standard's expanded value (0x00 -> -32124, 0x80 -> +32124, 0x7F and 0xFF
// -> 0); encoding takes the sample's magnitude into the 14-bit range and applies the mu-law rule
// (0 -> 0xFF, +1000 -> 0xCE, -1000 -> 0x4E, +32767 -> 0x80, -32768 -> 0x00).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>

namespace bridge::jps {

std::uint8_t EncodeMuLaw(std::int16_t sample);
std::int16_t DecodeMuLaw(std::uint8_t code);

// Encodes `samples` into `codes`, which must be as long.
void EncodeMuLaw(std::span<const std::int16_t> samples, std::span<std::uint8_t> codes);
// Decodes `codes` into `samples`, which must be as long.
void DecodeMuLaw(std::span<const std::uint8_t> codes, std::span<std::int16_t> samples);

}  // namespace bridge::jps

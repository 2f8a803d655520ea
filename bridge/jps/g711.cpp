/*
 * Forwards single samples and spans to spandsp's mu-law conversions. The span forms convert
 * element by element at matching indices; their length check is an assert, so it is active only
 * without NDEBUG.
 */
#include "bridge/jps/g711.h"

#include <cassert>

// spandsp's g711.h needs these first.
#include <spandsp/telephony.h>
// clang-format off
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
// clang-format on

namespace bridge::jps {

std::uint8_t EncodeMuLaw(std::int16_t sample) {
    return linear_to_ulaw(sample);
}

std::int16_t DecodeMuLaw(std::uint8_t code) {
    return ulaw_to_linear(code);
}

void EncodeMuLaw(std::span<const std::int16_t> samples, std::span<std::uint8_t> codes) {
    assert(samples.size() == codes.size());
    for (std::size_t i = 0; i < samples.size(); ++i) codes[i] = linear_to_ulaw(samples[i]);
}

void DecodeMuLaw(std::span<const std::uint8_t> codes, std::span<std::int16_t> samples) {
    assert(samples.size() == codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) samples[i] = ulaw_to_linear(codes[i]);
}

}  // namespace bridge::jps

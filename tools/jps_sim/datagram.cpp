/*
 * Classifies, builds and converts the unit's datagrams. Classify is the one judge: Payload asks it
 * whether there is audio, and the two builders make bytes it accepts as Audio and HeaderOnly.
 * Mu-law conversion goes through spandsp, one code per sample in each direction.
 */
#include "tools/jps_sim/datagram.h"

#include <algorithm>
#include <cassert>

// spandsp's g711.h relies on these two being included first, in this order.
// clang-format off
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
// clang-format on

namespace jps_sim {

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Audio:
            return "audio";
        case Kind::HeaderOnly:
            return "keepalive/end";
        case Kind::AudioNoVoice:
            return "audio without voice";
        case Kind::Short:
            return "short";
        case Kind::Malformed:
            return "malformed";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

Kind Classify(std::span<const std::uint8_t> d) {
    // The checks run in order, and the first match decides. An 8-byte datagram is HeaderOnly on
    // its frames count alone, whatever its vocoder or status. With frames set, it falls through to
    // Malformed because 8 is not 808.
    if (d.size() < kHeaderLen) return Kind::Short;
    if (d.size() == kHeaderLen && d[3] == 0) return Kind::HeaderOnly;
    if (d.size() != kAudioDatagramLen) return Kind::Malformed;
    if (d[1] != kVocoderMuLaw || d[3] != kFramesPerDatagram) return Kind::Malformed;
    // Only bit 0 of the status counts: 0xFF is Audio, 2 is AudioNoVoice.
    return (d[4] & 1) ? Kind::Audio : Kind::AudioNoVoice;
}

Bytes AudioDatagram(std::uint8_t number, std::span<const std::int16_t> samples) {
    assert(samples.size() == kSamplesPerDatagram);
    // Status 1 sets the voice bit, so a datagram with 800 samples classifies as Audio.
    Bytes d{number, kVocoderMuLaw, 0, kFramesPerDatagram, 1, 0, 0, 0};
    Bytes codes = EncodeMuLaw(samples);
    d.insert(d.end(), codes.begin(), codes.end());
    return d;
}

Bytes HeaderOnlyDatagram(std::uint8_t number) {
    return Bytes{number, kVocoderMuLaw, 0, 0, 0, 0, 0, 0};
}

Bytes EncodeMuLaw(std::span<const std::int16_t> samples) {
    Bytes codes(samples.size());
    std::transform(samples.begin(), samples.end(), codes.begin(),
                   [](std::int16_t s) { return linear_to_ulaw(s); });
    return codes;
}

std::vector<std::int16_t> DecodeMuLaw(std::span<const std::uint8_t> codes) {
    std::vector<std::int16_t> samples(codes.size());
    std::transform(codes.begin(), codes.end(), samples.begin(),
                   [](std::uint8_t c) { return ulaw_to_linear(c); });
    return samples;
}

std::span<const std::uint8_t> Payload(std::span<const std::uint8_t> d) {
    if (Classify(d) != Kind::Audio) return {};
    return d.subspan(kHeaderLen);
}

}  // namespace jps_sim

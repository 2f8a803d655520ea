/*
 * Derives the four-byte codec header and the packet duration that an outgoing stream announces,
 * from its first packet's sample count, sample rate and channel count.
 */
#include "bridge/kylto/codec_header.h"

namespace bridge::kylto {
OutgoingFormat outgoingFormatOf(std::size_t samples, std::int32_t sampleRate,
                                std::int32_t channelsNum) {
    std::int64_t frameMs = 0;
    if (sampleRate > 0 && channelsNum > 0) {
        // E.g. 960 samples at 48000 Hz in 2 channels: 960000 / 48000 / 2 = 10 ms.
        frameMs = static_cast<std::int64_t>(samples) * 1000 / sampleRate / channelsNum;
    }
    OutgoingFormat format;
    format.header = {static_cast<std::uint8_t>(sampleRate & 255),
                     static_cast<std::uint8_t>((sampleRate >> 8) & 255), 1,
                     static_cast<std::uint8_t>(frameMs & 255)};
    format.packetDuration = static_cast<std::int32_t>(frameMs * channelsNum);
    return format;
}

}  // namespace bridge::kylto

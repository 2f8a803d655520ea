/*
 * Builds and checks JPS datagrams. generateJpsPacket fills a zeroed header and a mu-law payload,
 * then advances the caller's counter. parseJpsPacket applies the header's check rules in their
 * stated order and decodes only a full 808-byte audio datagram, through the span form of the g711
 * decoder.
 */
#include "bridge/jps/datagram.h"

#include "bridge/jps/g711.h"

namespace bridge::jps {

using ::core::util::Error;

std::vector<std::uint8_t> generateJpsPacket(std::uint8_t& packetNum,
                                            const core::PcmPacket* pcmPacket) {
    const std::size_t payload = pcmPacket ? pcmPacket->GetData()->size() : 0;
    // Zero-filled, so the reserved bytes, and bytes 3 and 4 of a keepalive, come out 0 without
    // being written.
    std::vector<std::uint8_t> datagram(HeaderLen + payload, 0);
    datagram[0] = packetNum;
    datagram[1] = Vocoder;
    if (pcmPacket) {
        datagram[3] = FramesCount;
        datagram[4] = 1;
        EncodeMuLaw(*pcmPacket->GetData(), std::span(datagram).subspan(HeaderLen));
    }
    ++packetNum;  // unsigned: 255 wraps to 0
    return datagram;
}

std::pair<std::optional<core::PcmPacket>, Error> parseJpsPacket(
    std::span<const std::uint8_t> packet) {
    if (packet.size() < HeaderLen) return {std::nullopt, Error()};
    // This comes before the length rule so that a keepalive is not reported as "Not a JPS packet".
    // An 8-byte header whose byte 3 is nonzero falls through to that error.
    if (packet.size() == HeaderLen && packet[3] == 0) return {std::nullopt, Error()};
    if (packet.size() != DatagramLen) return {std::nullopt, Error("Not a JPS packet")};
    if (packet[1] != Vocoder || packet[3] != FramesCount) {
        return {std::nullopt, Error("Audio format is not supported")};
    }
    // Only bit 0 counts: status 0xFF still yields audio, and 0x02 yields none.
    if ((packet[4] & 1) == 0) return {std::nullopt, Error()};
    std::vector<std::int16_t> samples(AudioDataLen);
    DecodeMuLaw(packet.subspan(HeaderLen), samples);
    return {core::PcmPacket(std::move(samples), 1, 8000), Error()};
}

}  // namespace bridge::jps

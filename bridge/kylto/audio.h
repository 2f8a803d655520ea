// The binary audio packet: one WebSocket binary message per Opus packet, both directions.
//
//   offset 0, 1 byte:   packet type, 1 (audio)
//   offset 1, 4 bytes:  stream id, unsigned 32-bit, big-endian
//   offset 5, 4 bytes:  packet id, unsigned 32-bit, big-endian (1, 2, 3... per stream)
//   offset 9, rest:     one Opus packet
//
// sendPcmPacket encodes one PcmPacket with the connection's encoder and sends it in the
// outgoing stream; decodePcmPacket decodes one received message with the incoming stream's
// decoder. Both record their own failures (ClientCore::logError). They run on the connection's
// event loop, which owns the context. packetStreamId reads a received message's stream id, by
// which the event loop keeps the packets of other streams away from the decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/kylto/state.h"

namespace bridge::kylto {

inline constexpr std::size_t PacketHeaderLen = 9;
inline constexpr std::uint8_t AudioPacketType = 1;

// Writes the header for `streamId` and `packetId` into the first PacketHeaderLen bytes.
void putPacketHeader(std::span<std::uint8_t> packet, std::uint32_t streamId,
                     std::uint32_t packetId);

// Encodes `packet` into an Opus packet of at most as many bytes as the packet has samples,
// raises the packet id and sends the audio packet. Encoding failures: code 3004, the
// connection stays. A failed write: code 1005, the connection is closed, and the write's
// error is returned.
Error sendPcmPacket(const ClientCore& client, ClientContext& ctx, ClientState& state,
                    const PcmPacket& packet);

// The stream id of a received message (bytes 1 to 4); none when it is shorter than the header.
std::optional<std::uint32_t> packetStreamId(std::string_view message);

// The samples of one received audio packet at the stream's rate and channel count; null when
// the message is shorter than the header (dropped silently), when there is no decoder, or
// when decoding fails (both code 3005). The header's type and ids are not examined: the caller
// has checked the stream id.
std::unique_ptr<PcmPacket> decodePcmPacket(const ClientCore& client, ClientContext& ctx,
                                           ClientState& state, std::string_view message);

}  // namespace bridge::kylto

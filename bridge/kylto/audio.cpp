/*
 * Builds and reads the binary audio packet. putPacketHeader writes the type byte and two
 * big-endian ids through putBigEndian. sendPcmPacket encodes into the space after the header,
 * raises the connection's packet counter, stamps the header, trims the buffer and sends it.
 * decodePcmPacket skips the header and decodes the rest at the stream's format. packetStreamId
 * reads the id the same way the header was written.
 */
#include "bridge/kylto/audio.h"

#include <fmt/format.h>

#include "bridge/core/pcm_packet.h"
#include "bridge/kylto/response.h"

namespace bridge::kylto {
namespace {

void putBigEndian(std::span<std::uint8_t> at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::optional<std::uint32_t> packetStreamId(std::string_view message) {
    // The header length check guarantees that bytes 1 to 4 exist before they are read.
    if (message.size() < PacketHeaderLen) return std::nullopt;
    std::uint32_t id = 0;
    // Most significant byte first: bytes 00 00 01 02 give 258.
    for (std::size_t i = 1; i <= 4; ++i) id = id << 8 | static_cast<std::uint8_t>(message[i]);
    return id;
}

void putPacketHeader(std::span<std::uint8_t> packet, std::uint32_t streamId,
                     std::uint32_t packetId) {
    packet[0] = AudioPacketType;
    putBigEndian(packet.subspan(1, 4), streamId);
    putBigEndian(packet.subspan(5, 4), packetId);
}

Error sendPcmPacket(const ClientCore& client, ClientContext& ctx, ClientState& state,
                    const PcmPacket& packet) {
    auto samples = packet.GetData();
    // Header and Opus packet in one buffer; the Opus packet gets as many bytes as the PCM
    // packet has samples.
    std::vector<std::uint8_t> out(PacketHeaderLen + samples->size());
    // A missing encoder is reported as an encoding error, so it takes the same path: it is logged
    // under OpusEncoderFailed and the connection stays.
    auto [length, encodeErr] = ctx.encoder
                                   ? ctx.encoder->Encode(*samples, packet.GetChannelsNum(),
                                                         std::span(out).subspan(PacketHeaderLen))
                                   : std::pair<std::size_t, Error>{0, Error("no encoder")};
    if (encodeErr) {
        Error err = Error::Wrap("Unable to encode", encodeErr);
        client.logError(state, ::bridge::core::OpusEncoderFailed, err);
        return err;
    }
    // The counter is raised only after a successful encode and before the header is stamped, so
    // the header carries the new value and a failed encode uses no id.
    ++ctx.packetNum;
    putPacketHeader(out, static_cast<std::uint32_t>(ctx.sendStreamId), ctx.packetNum);
    // Drops the unused tail: 160 samples give a 169-byte buffer, and an encode of 40 bytes sends
    // 49.
    out.resize(PacketHeaderLen + length);
    Error writeErr = ctx.ws.WriteBinary(out);
    if (writeErr) {
        client.logError(state, ::bridge::core::SendFailed,
                        Error(fmt::format("Failed to send PCM packet: {}", writeErr)));
        // The write's own error is returned; the formatted text is only logged.
        client.disconnect(ctx.ws);
        return writeErr;
    }
    return {};
}

std::unique_ptr<PcmPacket> decodePcmPacket(const ClientCore& client, ClientContext& ctx,
                                           ClientState& state, std::string_view message) {
    if (message.size() < PacketHeaderLen) return nullptr;
    if (!ctx.decoder || !ctx.audioFmt) {
        client.logError(state, ::bridge::core::OpusDecoderFailed, Error("Decoder not initilized"));
        return nullptr;
    }
    const OpusStreamFormat& format = *ctx.audioFmt;
    auto payload = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())
                       .subspan(PacketHeaderLen);
    // With no capacity for the format, 0 is passed.
    auto [samples, err] = ctx.decoder->Decode(payload, decodeCapacity(format).value_or(0));
    if (err) {
        client.logError(state, ::bridge::core::OpusDecoderFailed,
                        Error::Wrap("Unable to decode the packet", err));
        return nullptr;
    }
    return std::make_unique<PcmPacket>(std::move(samples), format.channelsNum, format.sampleRate);
}

}  // namespace bridge::kylto

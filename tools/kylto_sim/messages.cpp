/*
 * Produces and reads the server's side of the wire format for the simulator. Base64 goes through
 * OpenSSL's block coder, and the 4-byte codec header is carried as base64 text. A stream's format
 * is recovered from a client's codec header together with its packet duration. Binary audio
 * packets are a type byte, two big-endian ids and an Opus payload. The JSON responses and events
 * are built as Boost.JSON objects and serialised compactly.
 */
#include "tools/kylto_sim/messages.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "tools/kylto_sim/audio.h"

namespace kylto_sim {

namespace json = boost::json;

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    // The output length is 4 characters per started group of 3 bytes: 4 bytes give 8 characters
    // and 3 bytes give 4.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    // EVP_EncodeBlock returns the number of characters written, not counting its terminator, so
    // the resize trims the string to that length.
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Every character is checked first, so text that is not exactly the standard alphabet with
// trailing "=" yields nothing. An empty text decodes to an empty vector.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        // Padding only in the last two places, and nothing but padding after it.
        bool padding =
            c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alphabet && !padding) return std::nullopt;
    }
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padded groups included, so the buffer
    // is sized for the full groups.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // The padded positions come back as zero bytes and are cut off here: "QQ==" decodes to n = 3,
    // pad = 2, so 1 byte remains.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    bytes.resize(static_cast<std::size_t>(n) - pad);
    return bytes;
}

std::vector<std::uint8_t> codecHeaderBytes(const CodecHeader& header) {
    // Each field is cut to its low bytes, and only the sample rate keeps two. 16000 (0x3E80)
    // becomes 0x80 0x3E, while a rate above 65535 wraps.
    return {static_cast<std::uint8_t>(header.sampleRate & 0xFF),
            static_cast<std::uint8_t>((header.sampleRate >> 8) & 0xFF),
            static_cast<std::uint8_t>(header.framesPerPacket & 0xFF),
            static_cast<std::uint8_t>(header.frameMs & 0xFF)};
}

std::string codecHeaderText(const CodecHeader& header) {
    return base64Encode(codecHeaderBytes(header));
}

std::optional<CodecHeader> parseCodecHeader(std::string_view text) {
    auto bytes = base64Decode(text);
    // Only the first 4 decoded bytes are read and any extra bytes are ignored.
    if (!bytes || bytes->size() < 4) return std::nullopt;
    const auto& b = *bytes;
    return CodecHeader{b[0] | (b[1] << 8), b[2], b[3]};
}

std::optional<StreamFormat> streamFormat(std::string_view codecHeader, long long packetDuration) {
    auto header = parseCodecHeader(codecHeader);
    // Zero fields are rejected before the divisions below, so they never divide by zero.
    if (!header || header->sampleRate == 0 || header->framesPerPacket == 0 ||
        header->frameMs == 0 || packetDuration <= 0) {
        return std::nullopt;
    }
    // Integer division truncates. A frame of 20 ms with 1 frame per packet and a duration of 40
    // gives 2 channels, and a duration of 30 gives 1.
    long long channels = packetDuration / header->frameMs / header->framesPerPacket;
    if (channels < 1 || channels > 2) return std::nullopt;
    return StreamFormat{header->sampleRate, static_cast<int>(channels), header->frameMs};
}

namespace {

void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((value >> shift) & 0xFF);
}

// The caller must pass at least 4 bytes; parseAudioPacket does so after its length check.
std::uint32_t getBigEndian(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

std::vector<std::uint8_t> buildAudioPacket(std::uint32_t streamId, std::uint32_t packetId,
                                           std::span<const std::uint8_t> opus) {
    // The type byte plus two 4-byte ids make up the 9 bytes of AudioHeaderLen, and the Opus bytes
    // follow unchanged.
    std::vector<std::uint8_t> packet{AudioPacketType};
    packet.reserve(AudioHeaderLen + opus.size());
    putBigEndian(packet, streamId);
    putBigEndian(packet, packetId);
    packet.insert(packet.end(), opus.begin(), opus.end());
    return packet;
}

std::vector<std::uint8_t> toneAudioPacket(std::uint32_t streamId, std::uint32_t packetId,
                                          bool headerOnly) {
    if (headerOnly) return buildAudioPacket(streamId, packetId, {});
    // A new encoder is created for each call. If it cannot be created, the packet carries no Opus
    // bytes, the same as a headerOnly packet.
    auto encoder = OpusEncoderHandle::create(8000, 1);
    const Pcm frame = tone(300, 20, 8000);
    return buildAudioPacket(streamId, packetId,
                            encoder ? encoder->encode(frame.samples) : std::vector<std::uint8_t>{});
}

std::optional<AudioPacket> parseAudioPacket(std::span<const std::uint8_t> bytes) {
    // The type byte is returned as received and is not checked against AudioPacketType. The
    // payload is copied into its own vector.
    if (bytes.size() < AudioHeaderLen) return std::nullopt;
    return AudioPacket{bytes[0], getBigEndian(bytes.subspan(1, 4)),
                       getBigEndian(bytes.subspan(5, 4)),
                       std::vector<std::uint8_t>(bytes.begin() + AudioHeaderLen, bytes.end())};
}

std::string logonResponse(long long seq, bool success, const std::string& error) {
    // "refresh_token" appears only on success and "error" only when its text is non-empty. For
    // example, logonResponse(3, false, "") gives {"seq":3,"success":false}.
    json::object o{{"seq", seq}, {"success", success}};
    if (success) o["refresh_token"] = "simulated-refresh-token";
    if (!error.empty()) o["error"] = error;
    return json::serialize(o);
}

std::string startStreamResponse(long long seq, bool success, long long streamId,
                                const std::string& error) {
    json::object o{{"seq", seq}, {"success", success}};
    // "stream_id" is set only on success, so a refusal carries "seq", "success" and possibly
    // "error".
    if (success) o["stream_id"] = streamId;
    if (!error.empty()) o["error"] = error;
    return json::serialize(o);
}

std::string channelStatusEvent(const std::string& channel, const std::string& status) {
    return json::serialize(
        json::object{{"command", "on_channel_status"}, {"channel", channel}, {"status", status}});
}

std::string streamStartEvent(long long streamId, const std::string& codecHeader,
                             long long packetDuration) {
    return json::serialize(json::object{{"command", "on_stream_start"},
                                        {"stream_id", streamId},
                                        {"codec", "opus"},
                                        {"codec_header", codecHeader},
                                        {"packet_duration", packetDuration}});
}

std::string streamStopEvent(long long streamId) {
    return json::serialize(json::object{{"command", "on_stream_stop"}, {"stream_id", streamId}});
}

std::string serverErrorEvent(const std::string& error) {
    // The event has neither "command" nor "seq", so it answers no request and names no event.
    return json::serialize(json::object{{"error", error}});
}

}  // namespace kylto_sim

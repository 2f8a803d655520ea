// The messages the server sends: responses to the latest request, and events.
//
// Every message, text or binary, is first read as JSON into one ResponseJson. It is a command
// message exactly when that read succeeds; its WebSocket frame type plays no part. The read is
// strict: the whole message is one JSON object (or null, which gives an empty record), and each
// known key present holds a value of its field's type: a string for the text fields, true or
// false for "success", a whole number in the signed 32-bit range for "seq", "packet_duration"
// and "stream_id"; null leaves a field at zero. Keys match without regard to ASCII letter case;
// unknown keys are ignored. Anything else (an audio packet among them) is not a command.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/kylto/state.h"
#include "core/util/error.h"

namespace bridge::kylto {

// The texts of an authentication refusal, compared whole and case-sensitive.
inline constexpr std::string_view AuthErrors[] = {
    "not authorized", "invalid username", "invalid password", "brute force", "not enough params"};

struct ResponseJson {
    std::string Command;              // "command": the event's name
    std::int32_t Seq = 0;             // "seq": the request's number in a response
    std::string Codec;                // "codec": read and ignored
    std::string CodecHeader;          // "codec_header": base64, of an incoming stream
    std::int32_t PacketDuration = 0;  // "packet_duration": of an incoming stream
    bool Success = false;             // "success"
    std::int32_t StreamId = 0;        // "stream_id"
    std::string RefreshToken;         // "refresh_token": read and ignored
    std::string Status;               // "status": "online" or "offline"
    std::string Error;                // "error"
    std::string Channel;              // "channel"

    // "stream_id" when "success" holds and the id is positive; else 0.
    std::int32_t getStreamId() const;
    // The "error" text as an error; none when empty.
    ::core::util::Error getError() const;
    // "error" is one of AuthErrors.
    bool isAuthError() const;

    // The format of an incoming stream from "codec_header" and "packet_duration"; nullopt
    // when either is missing or zero, the header is not base64 or shorter than 4 bytes, its
    // frame count or frame duration is 0, or the stream's decode buffer would leave the
    // signed 32-bit range (decodeCapacity).
    std::optional<OpusStreamFormat> parseOpusStreamFormat() const;
};

// The message as a command; nullopt when it is not one.
std::optional<ResponseJson> parseResponse(std::string_view message);

// Decode capacity per channel for a stream: the buffer holds
// 2 x channels x duration x rate / 1000 samples, but never more than the longest Opus packet
// (120 ms) can fill. nullopt when the buffer's size leaves the signed 32-bit range.
std::optional<std::int32_t> decodeCapacity(const OpusStreamFormat& format);

}  // namespace bridge::kylto

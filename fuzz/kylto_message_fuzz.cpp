// Fuzzes what the Channel API server sends: a text message parsed as a command, the incoming
// stream's format taken from it, and the rest of the input decoded as the audio of a binary
// packet with a decoder made for that format.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bridge/kylto/audio.h"
#include "bridge/kylto/opus_codec.h"
#include "bridge/kylto/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is a text message, a zero byte, and an audio packet.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view text = input.substr(0, split);

    auto response = bridge::kylto::parseResponse(text);
    if (!response) return 0;
    response->getError();
    response->isAuthError();
    response->getStreamId();
    auto format = response->parseOpusStreamFormat();
    if (!format || split == std::string_view::npos) return 0;
    auto capacity = bridge::kylto::decodeCapacity(*format);
    if (!capacity) return 0;

    auto [decoder, err] = bridge::kylto::Decoder::Create(format->sampleRate, format->channelsNum);
    if (err) return 0;
    auto audio = std::span(data + split + 1, size - split - 1);
    if (audio.size() < bridge::kylto::PacketHeaderLen) return 0;
    auto [samples, decodeErr] =
        decoder->Decode(audio.subspan(bridge::kylto::PacketHeaderLen), *capacity);
    if (!decodeErr && samples.size() % format->channelsNum != 0) __builtin_trap();
    return 0;
}

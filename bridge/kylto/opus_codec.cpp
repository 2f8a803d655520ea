/*
 * Wraps one libopus encoder or decoder per object. Create asks the library for its state size,
 * allocates that many bytes and initializes the state in place, so each object owns its state
 * through a byte array and no opus_*_destroy call is needed. Encode and Decode check their
 * arguments before calling the library, cast the array back to the library's state type, and turn
 * negative library results into errors carrying opus_strerror text.
 */
#include "bridge/kylto/opus_codec.h"

#include <opus/opus.h>

#include <algorithm>
#include <limits>

namespace bridge::kylto {
namespace {

// The VoIP application, given to every encoder.
constexpr int Application = OPUS_APPLICATION_VOIP;

// Create's refusals read "invalid argument" through this, as the tests expect.
Error opusError(int code) {
    return Error(opus_strerror(code));
}

// The library's state size for a channel count; 0 when the count is refused.
template <typename SizeOf>
std::unique_ptr<unsigned char[]> allocate(SizeOf sizeOf, std::int32_t channelsNum) {
    // Only 1 or 2 channels reach the library's size function; any other count gives 0 and so no
    // state.
    int size = channelsNum == 1 || channelsNum == 2 ? sizeOf(channelsNum) : 0;
    if (size <= 0) return nullptr;
    return std::make_unique<unsigned char[]>(static_cast<std::size_t>(size));
}

}  // namespace

std::pair<std::unique_ptr<Encoder>, Error> Encoder::Create(std::int32_t sampleRate,
                                                           std::int32_t channelsNum) {
    auto state = allocate(opus_encoder_get_size, channelsNum);
    // A refused channel count is reported as OPUS_BAD_ARG, the same error init gives for a bad
    // rate.
    if (!state) return {nullptr, opusError(OPUS_BAD_ARG)};
    int err = opus_encoder_init(reinterpret_cast<OpusEncoder*>(state.get()), sampleRate,
                                channelsNum, Application);
    if (err != OPUS_OK) return {nullptr, opusError(err)};
    return {std::unique_ptr<Encoder>(new Encoder(std::move(state), channelsNum)), Error()};
}

std::pair<std::size_t, Error> Encoder::Encode(std::span<const std::int16_t> samples,
                                              std::int32_t channelsNum,
                                              std::span<std::uint8_t> out) {
    if (samples.empty()) return {0, Error("no samples")};
    if (channelsNum <= 0 || samples.size() % static_cast<std::size_t>(channelsNum) != 0) {
        return {0, Error("not whole frames of all channels")};
    }
    // The library reads frame size x its own channel count samples.
    if (channelsNum != channelsNum_) return {0, Error("channel count differs from the stream's")};
    std::size_t frameSize = samples.size() / static_cast<std::size_t>(channelsNum);
    constexpr std::size_t IntMax = std::numeric_limits<opus_int32>::max();
    // opus_encode takes the frame size as int, so a longer span is refused rather than truncated.
    if (frameSize > IntMax) return {0, opusError(OPUS_BAD_ARG)};
    opus_int32 n = opus_encode(reinterpret_cast<OpusEncoder*>(state_.get()), samples.data(),
                               static_cast<int>(frameSize), out.data(),
                               static_cast<opus_int32>(std::min(out.size(), IntMax)));
    if (n < 0) return {0, opusError(n)};
    // A zero-length packet is treated as a failure, so callers never get an empty payload.
    if (n == 0) return {0, Error("no bytes encoded")};
    return {static_cast<std::size_t>(n), {}};
}

std::pair<std::unique_ptr<Decoder>, Error> Decoder::Create(std::int32_t sampleRate,
                                                           std::int32_t channelsNum) {
    auto state = allocate(opus_decoder_get_size, channelsNum);
    if (!state) return {nullptr, opusError(OPUS_BAD_ARG)};
    int err =
        opus_decoder_init(reinterpret_cast<OpusDecoder*>(state.get()), sampleRate, channelsNum);
    if (err != OPUS_OK) return {nullptr, opusError(err)};
    return {std::unique_ptr<Decoder>(new Decoder(std::move(state), channelsNum)), Error()};
}

std::pair<std::vector<std::int16_t>, Error> Decoder::Decode(std::span<const std::uint8_t> packet,
                                                            std::int32_t capacity) {
    if (packet.empty()) return {{}, Error("empty packet")};
    // A non-positive capacity leaves no room, reported as the library's buffer-too-small error.
    if (capacity <= 0) return {{}, opusError(OPUS_BUFFER_TOO_SMALL)};
    constexpr std::size_t IntMax = std::numeric_limits<opus_int32>::max();
    if (packet.size() > IntMax) return {{}, opusError(OPUS_INVALID_PACKET)};
    // capacity is per channel, so the buffer holds capacity x channelsNum_ interleaved values.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(capacity) *
                                      static_cast<std::size_t>(channelsNum_));
    int k = opus_decode(reinterpret_cast<OpusDecoder*>(state_.get()), packet.data(),
                        static_cast<opus_int32>(packet.size()), samples.data(), capacity, 0);
    if (k < 0) return {{}, opusError(k)};
    if (k == 0) return {{}, Error("no samples decoded")};
    // k is samples per channel; a 20 ms packet at 8 kHz mono with capacity 320 gives k = 160, and
    // the buffer is cut to 160 values.
    samples.resize(static_cast<std::size_t>(k) * static_cast<std::size_t>(channelsNum_));
    return {std::move(samples), {}};
}

}  // namespace bridge::kylto

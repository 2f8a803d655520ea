// Opus encoding and decoding of single packets: the one wrapper around libopus.
//
// An Encoder serves one outgoing message (VoIP application, the library's default settings);
// a Decoder one incoming message. The codec accepts 1 or 2 channels and the rates 8000, 12000,
// 16000, 24000 and 48000 Hz; Create refuses anything else with the library's own error text.
// Each packet given to Encode must be exactly one Opus frame (2.5, 5, 10, 20, 40 or 60 ms).
//
// Thread-safety: an Encoder or Decoder is used by one thread at a time (its connection's event
// loop).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/util/error.h"

namespace bridge::kylto {

using ::core::util::Error;

class Encoder {
  public:
    // An encoder for `sampleRate` Hz and `channelsNum` channels.
    static std::pair<std::unique_ptr<Encoder>, Error> Create(std::int32_t sampleRate,
                                                             std::int32_t channelsNum);

    // Encodes `samples` (interleaved, `channelsNum` channels, which must be the encoder's) as
    // one Opus packet into `out`, whose size is the largest packet allowed. Returns the
    // packet's length, or an error: no samples, not whole frames of all channels, another
    // channel count, or the library's failure (also a packet of no bytes).
    std::pair<std::size_t, Error> Encode(std::span<const std::int16_t> samples,
                                         std::int32_t channelsNum, std::span<std::uint8_t> out);

    std::int32_t channelsNum() const { return channelsNum_; }

  private:
    Encoder(std::unique_ptr<unsigned char[]> state, std::int32_t channelsNum)
        : state_(std::move(state)), channelsNum_(channelsNum) {}

    std::unique_ptr<unsigned char[]> state_;  // the library's encoder state, allocated by us
    std::int32_t channelsNum_;
};

class Decoder {
  public:
    // A decoder for `sampleRate` Hz and `channelsNum` channels.
    static std::pair<std::unique_ptr<Decoder>, Error> Create(std::int32_t sampleRate,
                                                             std::int32_t channelsNum);

    // Decodes one Opus packet (no forward error correction) into at most `capacity` samples
    // per channel. Returns the interleaved samples (a whole number of frames), or an error:
    // an empty packet, or the library's failure (also a result of no samples).
    std::pair<std::vector<std::int16_t>, Error> Decode(std::span<const std::uint8_t> packet,
                                                       std::int32_t capacity);

    std::int32_t channelsNum() const { return channelsNum_; }

  private:
    Decoder(std::unique_ptr<unsigned char[]> state, std::int32_t channelsNum)
        : state_(std::move(state)), channelsNum_(channelsNum) {}

    std::unique_ptr<unsigned char[]> state_;  // the library's decoder state, allocated by us
    std::int32_t channelsNum_;
};

}  // namespace bridge::kylto

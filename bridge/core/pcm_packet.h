// PcmPacket: one block of audio as it moves between the connectors of a link.
//
// A packet holds signed 16-bit PCM samples, interleaved frame by frame when there is more than one
// channel (channel 0, channel 1, ... of the first instant, then of the next), together with its
// channel count and its sample rate in Hz. Links hand packets around by pointer; the packet itself
// is move-only, so it is never copied by accident, and cheap to move.
//
// The conversions change the packet in place. Each checks everything before it changes anything:
// when it returns an error the packet is exactly as it was. A conversion that changes the packet
// builds a new sample list, sized exactly for the result, and puts it in place of the old one.
// Every result sample is the mean of input samples (sum divided by the count, truncated toward
// zero), so it always fits in 16 bits.
//
// Not thread-safe: a packet is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/util/error.h"

namespace bridge::core {

class PcmPacket {
  public:
    // Takes over `data` (interleaved samples) without copying it.
    PcmPacket(std::vector<int16_t> data, int32_t channelsNum, int32_t sampleRate)
        : data_(std::make_shared<const std::vector<int16_t>>(std::move(data))),
          channelsNum_(channelsNum),
          sampleRate_(sampleRate) {}

    PcmPacket(const PcmPacket&) = delete;
    PcmPacket& operator=(const PcmPacket&) = delete;
    PcmPacket(PcmPacket&&) noexcept = default;
    PcmPacket& operator=(PcmPacket&&) noexcept = default;

    // The sample list. A list is never changed: a conversion puts a new one in its place, so a
    // list obtained earlier keeps the samples it had.
    std::shared_ptr<const std::vector<int16_t>> GetData() const { return data_; }
    int32_t GetChannelsNum() const { return channelsNum_; }
    int32_t GetSampleRate() const { return sampleRate_; }

    // Doubles the sample rate to `target`. Output sample 2i is input sample i, sample 2i+1 the mean
    // of input samples i and i+1; the last output sample repeats the last input sample. The list
    // is treated as a whole: with interleaved channels a sample's neighbours are the list's
    // neighbours. A target equal to the rate changes nothing; any factor but 2 is an error.
    [[nodiscard]] ::core::util::Error Upsample(int32_t target);

    // Lowers the sample rate by a whole factor k to `target`: output sample i is the mean of input
    // samples i*k to i*k+k-1 (over the list as a whole), and a trailing partial block is dropped.
    // A target equal to the rate changes nothing.
    [[nodiscard]] ::core::util::Error Downsample(int32_t target);

    // Mixes all channels into one: output sample i is the mean of the samples of frame i, and a
    // trailing partial frame is dropped. A mono packet is left as it is.
    [[nodiscard]] ::core::util::Error ConvertToMono();

  private:
    std::shared_ptr<const std::vector<int16_t>> data_;  // never null
    int32_t channelsNum_;
    int32_t sampleRate_;
};

}  // namespace bridge::core

#include "bridge/core/pcm_packet.h"

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace bridge::core {

using ::core::util::Error;

namespace {

// A rate of zero or below would divide by zero or size a list negatively further on.
Error InvalidRate(int32_t rate) {
    return Error(fmt::format("Invalid sample rate {}", rate));
}

// The mean of every whole block of `block` consecutive samples; a trailing partial block is
// dropped. Sums run in 64 bits so that no block size can overflow them.
std::vector<int16_t> BlockMeans(const std::vector<int16_t>& in, std::size_t block) {
    std::vector<int16_t> out(in.size() / block);
    const int64_t divisor = static_cast<int64_t>(block);
    auto it = in.begin();
    for (int16_t& mean : out) {
        int64_t sum = 0;
        for (std::size_t j = 0; j < block; ++j, ++it) sum += *it;
        mean = static_cast<int16_t>(sum / divisor);
    }
    return out;
}

}  // namespace

Error PcmPacket::Upsample(int32_t target) {
    if (target == sampleRate_) return {};
    if (sampleRate_ <= 0) return InvalidRate(sampleRate_);
    if (target % sampleRate_ != 0 || target / sampleRate_ != 2) {
        return Error(fmt::format("Not supported upsampling from{}to{}", sampleRate_, target));
    }

    const std::vector<int16_t>& in = *data_;
    const std::size_t n = in.size();
    std::vector<int16_t> out(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = in[i];
        // The last sample has no right neighbour; repeating it keeps the packet's edge smooth
        // instead of dropping to silence for one sample.
        const int32_t next = i + 1 < n ? in[i + 1] : in[i];
        out[2 * i + 1] = static_cast<int16_t>((int32_t{in[i]} + next) / 2);
    }
    data_ = std::make_shared<const std::vector<int16_t>>(std::move(out));
    sampleRate_ *= 2;
    return {};
}

Error PcmPacket::Downsample(int32_t target) {
    if (target == sampleRate_) return {};
    if (target <= 0) return InvalidRate(target);
    if (sampleRate_ % target != 0 || target > sampleRate_) {
        return Error(fmt::format("Not supported downsampling from{}to{}", sampleRate_, target));
    }
    const int32_t k = sampleRate_ / target;
    if (static_cast<std::size_t>(k) > data_->size()) return Error("Too few samples in a packet");

    data_ = std::make_shared<const std::vector<int16_t>>(
        BlockMeans(*data_, static_cast<std::size_t>(k)));
    sampleRate_ = target;
    return {};
}

Error PcmPacket::ConvertToMono() {
    if (channelsNum_ == 1) return {};
    if (channelsNum_ <= 0 || static_cast<std::size_t>(channelsNum_) > data_->size()) {
        return Error("Invalid audio packet");
    }

    data_ = std::make_shared<const std::vector<int16_t>>(
        BlockMeans(*data_, static_cast<std::size_t>(channelsNum_)));
    channelsNum_ = 1;
    return {};
}

}  // namespace bridge::core

/*
 * Implements JitterBuffer. Every call locks the one mutex, so pushes from one path and pops or
 * tests from another interleave only between whole operations. PushPacket normalises the packet in
 * place and then appends frame elements that share its sample list. PopPacket copies the frames'
 * samples into a new packet. The tests only read the deque's size and its newest element.
 */
#include "bridge/jps/jitter_buffer.h"

#include <algorithm>
#include <utility>

namespace bridge::jps {

using ::core::util::Error;

// Frames per packet is an integer quotient: 100 ms / 2.5 ms = 40. So 10 packets give a capacity of
// 400 and a limit of 400 + 2 * 40 = 480, and frameSamples_ is 2500 us * 8000 / 1,000,000 = 20.
// Clamping before multiplying keeps both counts within int32.
JitterBuffer::JitterBuffer(std::int32_t packetsCapacity, Duration packetDuration,
                           Duration frameDuration)
    : framesCapacity_(std::clamp(packetsCapacity, 1, MaxPacketsCapacity) *
                      static_cast<std::int32_t>(packetDuration / frameDuration)),
      framesLimit_(framesCapacity_ +
                   HeadroomPackets * static_cast<std::int32_t>(packetDuration / frameDuration)),
      frameDuration_(frameDuration),
      frameSamples_(static_cast<std::size_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(frameDuration).count() *
          SampleRate / 1'000'000)) {}

Error JitterBuffer::PushPacket(core::PcmPacket* packet) {
    std::lock_guard lock(mutex_);
    if (packet == nullptr) {
        // The marker only ever follows stored audio; on an empty buffer it is dropped, so an end
        // with no message stores nothing.
        if (!buf_.empty()) buf_.push_back(Element{});
        return Error();
    }

    // Doubling reaches a multiple of 8000 only from a positive multiple of 125; refuse any
    // other rate at once rather than doubling for ever.
    const std::int32_t rate = packet->GetSampleRate();
    // For example, 44100 % 125 = 100 and 11025 % 125 = 25 are refused here before the packet is
    // touched, while 12000 passes.
    if (rate <= 0 || rate % 125 != 0) {
        return Error::Wrap("Failed to resample PCM packet",
                           Error(fmt::format("Not supported sample rate {}", rate)));
    }
    // Doubling runs until the rate divides by 8000: 12000 becomes 24000, while 16000 and 48000 are
    // left as they are. The downsample below therefore always starts from a multiple of 8000.
    while (packet->GetSampleRate() % sampleRate_ != 0) {
        if (Error err = packet->Upsample(packet->GetSampleRate() * 2)) {
            return Error::Wrap("Failed to resample PCM packet", err);
        }
    }
    if (Error err = packet->Downsample(sampleRate_)) {
        return Error::Wrap("Failed to resample PCM packet", err);
    }
    if (Error err = packet->ConvertToMono()) {
        return Error::Wrap("Failed to convert PCM packet to mono", err);
    }

    std::shared_ptr<const std::vector<std::int16_t>> samples = packet->GetData();
    // Integer division drops a trailing partial frame, so 170 samples give 8 frames and 10 samples
    // are lost. A frameSamples_ of 0 gives no frames instead of a division by zero.
    const std::size_t frames = frameSamples_ == 0 ? 0 : samples->size() / frameSamples_;
    for (std::size_t i = 0; i < frames; ++i) {
        buf_.push_back(Element{samples, i * frameSamples_});
        // The drop happens once per appended frame, so audio pushes keep the size at or below
        // framesLimit_.
        if (buf_.size() > static_cast<std::size_t>(framesLimit_)) buf_.pop_front();
    }
    return Error();
}

std::optional<core::PcmPacket> JitterBuffer::PopPacket(Duration duration) {
    std::lock_guard lock(mutex_);
    // Whole frames only: 20 ms gives 8 and 100 ms gives 40, while anything under 2.5 ms gives 0
    // and an empty packet.
    const auto k = static_cast<std::size_t>(duration / frameDuration_);
    std::vector<std::int16_t> out;
    out.reserve(k * frameSamples_);
    for (std::size_t i = 0; i < k; ++i) {
        if (buf_.empty()) return std::nullopt;
        Element element = std::move(buf_.front());
        buf_.pop_front();
        // Reaching the marker consumes it along with the frames taken before it.
        if (!element.samples) return std::nullopt;
        auto first = element.samples->begin() + static_cast<std::ptrdiff_t>(element.offset);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(frameSamples_));
    }
    return core::PcmPacket(std::move(out), channelsNum_, sampleRate_);
}

bool JitterBuffer::IsStarving(Duration packetDuration) {
    std::lock_guard lock(mutex_);
    if (buf_.empty()) return true;
    // A buffer ending in the marker never starves, however few frames precede the marker.
    if (!buf_.back().samples) return false;
    // Counts elements: 7 frames against 20 ms (8 frames) starves.
    return static_cast<std::size_t>(packetDuration / frameDuration_) > buf_.size();
}

bool JitterBuffer::IsFull() {
    std::lock_guard lock(mutex_);
    return buf_.size() >= static_cast<std::size_t>(framesCapacity_);
}

bool JitterBuffer::ContainsLastFrame() {
    std::lock_guard lock(mutex_);
    return !buf_.empty() && !buf_.back().samples;
}

void JitterBuffer::Reset() {
    std::lock_guard lock(mutex_);
    buf_.clear();
}

std::size_t JitterBuffer::Size() {
    std::lock_guard lock(mutex_);
    return buf_.size();
}

}  // namespace bridge::jps

// JitterBuffer: a queue of 2.5 ms audio frames at 8 kHz mono with a fixed capacity and an
// end-of-message marker. One per direction of a JPS connection.
//
// PushPacket converts the packet it is given to 8 kHz mono in place (the caller's packet is
// changed, and the link's next connector sees it so), cuts it into frames of 20 samples and
// appends them; when the count of elements exceeds the capacity plus a headroom of two packets
// the oldest element is dropped, one for each new frame. Cutting copies no samples: a frame refers
// to its 20 samples in the converted packet's sample list. PushPacket(nullptr) appends the marker,
// unless the buffer is empty; the capacity is not applied to the marker. PopPacket takes out whole
// frames and joins them into one new packet; it gives none when the buffer runs empty or the marker
// comes first (the frames taken out in that call are lost, and so is the marker).
//
// The buffer decides nothing about timing: the receive and send paths decide from IsFull,
// IsStarving and ContainsLastFrame when to take packets out, pause and end a message.
//
// Why the headroom: both paths start taking packets out once the buffer is full, and from then
// on the buffer swings around its capacity: the send path takes out 100 ms per tick while 20 ms
// packets keep coming, the receive path takes out 20 ms per tick while 100 ms datagrams keep
// coming. Dropping at the capacity itself would cut audio out of every message longer than the
// buffer whenever an arrival comes a little before the tick that makes room for it. The
// headroom absorbs that swing and up to 100 ms of jitter on top; IsFull still counts to the
// capacity, so when sending and playing out start is unchanged.
//
// Thread-safety: every operation holds the buffer's mutex for its whole run, conversions
// included. A test followed by a PopPacket is two operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/pcm_packet.h"
#include "core/util/error.h"

namespace bridge::jps {

using Duration = std::chrono::nanoseconds;

inline constexpr std::int32_t SampleRate = 8000;
inline constexpr std::int32_t ChannelsNum = 1;
inline constexpr Duration FrameDuration = std::chrono::microseconds(2500);

class JitterBuffer {
  public:
    // Room for `packetsCapacity` packets of `packetDuration`, counted in frames of
    // `frameDuration`. A packetsCapacity below 1 is raised to 1, so the buffer can always hold
    // audio; one above MaxPacketsCapacity (which verification refuses) is lowered to it, so the
    // frame counts always fit their type.
    JitterBuffer(std::int32_t packetsCapacity, Duration packetDuration, Duration frameDuration);
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // Stores `packet` (converted in place) as frames, or the marker for nullptr. A failed call
    // stores nothing; conversions that succeeded before the failure stay applied.
    [[nodiscard]] ::core::util::Error PushPacket(core::PcmPacket* packet);

    // Takes out `duration` of audio as one packet of 8 kHz mono; none when the buffer runs
    // empty or the marker is reached first. A duration shorter than a frame gives an empty
    // packet.
    std::optional<core::PcmPacket> PopPacket(Duration duration);

    // Empty, or too few frames for `packetDuration` and not ending in the marker.
    bool IsStarving(Duration packetDuration);
    // The element count, marker included, has reached the capacity.
    bool IsFull();
    // The newest element is the marker.
    bool ContainsLastFrame();
    // Removes every element.
    void Reset();

    // The element count, marker included.
    std::size_t Size();
    std::int32_t framesCapacity() const { return framesCapacity_; }
    // The most elements kept before the oldest is dropped: the capacity plus the headroom.
    std::int32_t framesLimit() const { return framesLimit_; }

    // The headroom above the capacity, in packets of the buffer's packet duration.
    static constexpr std::int32_t HeadroomPackets = 2;
    // The largest packetsCapacity: the configuration's largest "jitter_buffer_size".
    static constexpr std::int32_t MaxPacketsCapacity = core::MaxJitterBufferSize;

  private:
    // A frame: frameSamples_ samples of `samples` from `offset` on. A null `samples` is the
    // marker.
    struct Element {
        std::shared_ptr<const std::vector<std::int16_t>> samples;
        std::size_t offset = 0;
    };

    const std::int32_t framesCapacity_;
    const std::int32_t framesLimit_;
    const std::int32_t sampleRate_ = SampleRate;
    const std::int32_t channelsNum_ = ChannelsNum;
    const Duration frameDuration_;
    const std::size_t frameSamples_;

    std::mutex mutex_;
    std::deque<Element> buf_;  // oldest first; guarded by mutex_
};

}  // namespace bridge::jps

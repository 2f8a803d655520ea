/*
 * Tests JitterBuffer with 100 ms packets and 2.5 ms frames, which gives 40 frames a packet and 20
 * samples a frame. It covers the capacity and limit arithmetic with clamping, dropping beyond the
 * headroom, the marker's part in fullness, starvation and popping, cutting and in-place
 * conversion, refused rates, wrapped conversion errors, and sharing of the sample list. Ramps make
 * each sample's origin visible, so the first sample of a popped packet shows which frame was
 * oldest.
 */
#include "bridge/jps/jitter_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace bridge::jps {
namespace {

using namespace std::chrono_literals;
using core::PcmPacket;

constexpr Duration Packet = 100ms;
// 20 ms is 8 frames.
constexpr Duration Vocoder = 20ms;

// `n` samples counting up from `first`.
std::vector<int16_t> ramp(std::size_t n, int16_t first = 0) {
    // Sample k is first + k.
    std::vector<int16_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

PcmPacket mono8k(std::size_t n, int16_t first = 0) {
    return PcmPacket(ramp(n, first), 1, 8000);
}

// Pushes `frames` frames (20 samples each) of 8 kHz mono audio.
void pushFrames(JitterBuffer& buffer, std::size_t frames) {
    // frames * 20 samples at 8 kHz mono need no conversion and cut into exactly `frames` frames.
    PcmPacket p = mono8k(frames * 20);
    ASSERT_FALSE(buffer.PushPacket(&p));
}

struct CapacityCase {
    std::int32_t packets;
    std::int32_t frames;  // the capacity
    std::int32_t limit;   // the capacity plus two packets of headroom
};

TEST(JitterBufferTest, CapacityIsPacketsTimesFramesPerPacket) {
    // The capacity is clamp(packets, 1, max) * 40 and the limit adds 80. Since 7960 = 199 * 40,
    // every size from 200 upward gives 7960 and 8040.
    const CapacityCase cases[] = {
        {10, 400, 480},
        {1, 40, 120},
        // Below one packet the buffer could never hold audio: it is raised to one packet.
        {0, 40, 120},
        {-3, 40, 120},
        {199, 7960, 8040},
        // Above the largest size, which verification refuses, the counts would overflow (from
        // 53,687,090 on with the headroom): lowered to the largest size.
        {200, 7960, 8040},
        {53'687'090, 7960, 8040},
        {53'687'092, 7960, 8040},
        {INT32_MAX, 7960, 8040},
    };
    for (const CapacityCase& c : cases) {
        SCOPED_TRACE(c.packets);
        JitterBuffer buffer(c.packets, Packet, FrameDuration);
        EXPECT_EQ(buffer.framesCapacity(), c.frames);
        EXPECT_EQ(buffer.framesLimit(), c.limit);
    }
}

TEST(JitterBufferTest, EmptyBuffer) {
    JitterBuffer buffer(10, Packet, FrameDuration);
    EXPECT_TRUE(buffer.IsStarving(Vocoder));
    EXPECT_TRUE(buffer.IsStarving(Packet));
    EXPECT_FALSE(buffer.IsFull());
    EXPECT_FALSE(buffer.ContainsLastFrame());
    EXPECT_FALSE(buffer.PopPacket(Vocoder));
    // Succeeds but stores no marker, so the size stays 0.
    EXPECT_FALSE(buffer.PushPacket(nullptr));
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST(JitterBufferTest, BeyondTheHeadroomTheOldestFramesAreDropped) {
    JitterBuffer buffer(10, Packet, FrameDuration);
    EXPECT_EQ(buffer.framesLimit(), 480);  // the capacity and two packets of headroom
    auto push = [&](int datagram) {
        PcmPacket p = mono8k(800, static_cast<int16_t>(datagram * 800));
        ASSERT_FALSE(buffer.PushPacket(&p));
    };
    // Datagram d's samples start at d * 800, so a popped frame's first sample names its datagram.
    // Ten of them make 400 frames.
    for (int i = 0; i < 10; ++i) push(i);
    EXPECT_EQ(buffer.Size(), 400u);
    EXPECT_TRUE(buffer.IsFull());
    // Full, and still nothing lost: a late reader finds every frame.
    push(10);
    push(11);
    // Two more datagrams fill the 80 frames of headroom exactly, so nothing has been dropped yet.
    EXPECT_EQ(buffer.Size(), 480u);
    // One frame is taken out, leaving 479 elements.
    std::optional<PcmPacket> oldest = buffer.PopPacket(2500us);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->GetData()->front(), 0);
    // Beyond the headroom the oldest frames go, one for each new frame.
    push(12);
    push(13);
    EXPECT_EQ(buffer.Size(), 480u);
    oldest = buffer.PopPacket(2500us);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->GetData()->front(), 2 * 800);
}

TEST(JitterBufferTest, MarkerCountsTowardsFullness) {
    JitterBuffer buffer(10, Packet, FrameDuration);
    // 399 frames plus the marker reach the 400-element capacity.
    pushFrames(buffer, 399);
    EXPECT_FALSE(buffer.IsFull());
    ASSERT_FALSE(buffer.PushPacket(nullptr));
    EXPECT_TRUE(buffer.IsFull());
    EXPECT_TRUE(buffer.ContainsLastFrame());
    EXPECT_EQ(buffer.Size(), 400u);
}

TEST(JitterBufferTest, PartialFramesAreDropped) {
    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    // 170 samples give 8 frames and drop 10; 19 samples give none.
    for (Case c : {Case{170, 8}, Case{19, 0}, Case{160, 8}, Case{800, 40}}) {
        SCOPED_TRACE(c.samples);
        JitterBuffer buffer(10, Packet, FrameDuration);
        PcmPacket p = mono8k(c.samples);
        EXPECT_FALSE(buffer.PushPacket(&p));
        EXPECT_EQ(buffer.Size(), c.frames);
    }
}

TEST(JitterBufferTest, ConversionsApplyInPlaceBeforeCutting) {
    struct Case {
        std::string name;
        std::size_t samples;
        int32_t channels;
        int32_t rate;
        std::size_t frames;
    };
    // Each case is 20 ms (60 ms in the second), so after conversion it is 160 samples, or 8 frames
    // (480 samples, or 24 frames). At 12 kHz, 240 samples are doubled to 480 at 24 kHz and then
    // reduced to 160.
    const Case cases[] = {
        {"20 ms at 16 kHz", 320, 1, 16000, 8},        {"60 ms at 16 kHz", 960, 1, 16000, 24},
        {"20 ms at 12 kHz", 240, 1, 12000, 8},        {"20 ms at 48 kHz stereo", 1920, 2, 48000, 8},
        {"20 ms at 16 kHz stereo", 640, 2, 16000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer buffer(10, Packet, FrameDuration);
        PcmPacket p(ramp(c.samples), c.channels, c.rate);
        ASSERT_FALSE(buffer.PushPacket(&p));
        EXPECT_EQ(buffer.Size(), c.frames);
        EXPECT_EQ(p.GetSampleRate(), 8000);
        EXPECT_EQ(p.GetChannelsNum(), 1);
    }
}

TEST(JitterBufferTest, RefusedRatesStoreNothingAndLeaveThePacket) {
    // 44100 and 11025 are not multiples of 125, and 0 is not positive, so the packet keeps its
    // rate and its 441 samples.
    for (int32_t rate : {44100, 11025, 0}) {
        SCOPED_TRACE(rate);
        JitterBuffer buffer(10, Packet, FrameDuration);
        PcmPacket p(ramp(441), 1, rate);
        ::core::util::Error err = buffer.PushPacket(&p);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.OwnText(), "Failed to resample PCM packet");
        EXPECT_EQ(p.GetSampleRate(), rate);
        EXPECT_EQ(p.GetData()->size(), 441u);
        EXPECT_EQ(buffer.Size(), 0u);
    }
}

TEST(JitterBufferTest, ConversionErrorsAreWrapped) {
    JitterBuffer buffer(10, Packet, FrameDuration);
    // 16000 is a multiple of 8000, so no doubling happens and the error comes from the downsample
    // step.
    PcmPacket tooShort(ramp(1), 1, 16000);
    EXPECT_EQ(buffer.PushPacket(&tooShort).Text(),
              "Failed to resample PCM packet: Too few samples in a packet");
    // At 8 kHz resampling passes, and zero channels fail in the mono conversion.
    PcmPacket noChannels(ramp(16), 0, 8000);
    EXPECT_EQ(buffer.PushPacket(&noChannels).Text(),
              "Failed to convert PCM packet to mono: Invalid audio packet");
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST(JitterBufferTest, FramesShareTheConvertedPacketsSamples) {
    JitterBuffer buffer(10, Packet, FrameDuration);
    PcmPacket p = mono8k(800);
    auto samples = p.GetData();
    ASSERT_FALSE(buffer.PushPacket(&p));
    // The packet, our copy and each of the 40 frames hold the one list: nothing was copied.
    EXPECT_EQ(samples.use_count(), 2 + 40);
    EXPECT_EQ(p.GetData(), samples);
}

TEST(JitterBufferTest, PopJoinsFramesInOrder) {
    JitterBuffer buffer(10, Packet, FrameDuration);
    pushFrames(buffer, 8);
    EXPECT_FALSE(buffer.IsStarving(Vocoder));
    std::optional<PcmPacket> p = buffer.PopPacket(Vocoder);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p->GetData(), ramp(160));
    EXPECT_EQ(p->GetChannelsNum(), 1);
    EXPECT_EQ(p->GetSampleRate(), 8000);
    EXPECT_EQ(buffer.Size(), 0u);

    pushFrames(buffer, 7);
    // 7 frames is one short of the 8 that 20 ms needs.
    EXPECT_TRUE(buffer.IsStarving(Vocoder));
    // Shorter than a frame: an empty packet, nothing taken out.
    std::optional<PcmPacket> empty = buffer.PopPacket(1ms);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->GetData()->empty());
    EXPECT_EQ(buffer.Size(), 7u);
    // Running empty before the 8th frame loses the frames taken out.
    EXPECT_FALSE(buffer.PopPacket(Vocoder));
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST(JitterBufferTest, MarkerEndsTheMessage) {
    JitterBuffer buffer(10, Packet, FrameDuration);
    pushFrames(buffer, 5);
    ASSERT_FALSE(buffer.PushPacket(nullptr));
    // Five frames and the marker are not starving, yet popping 8 frames meets the marker after 5
    // and returns none, consuming all 6 elements.
    EXPECT_FALSE(buffer.IsStarving(Vocoder));  // a marked buffer never starves
    EXPECT_FALSE(buffer.PopPacket(Vocoder));
    EXPECT_EQ(buffer.Size(), 0u);

    pushFrames(buffer, 45);
    ASSERT_FALSE(buffer.PushPacket(nullptr));
    // Of 45 frames, the first 100 ms takes 40. The second pop finds 5 frames and then the marker.
    std::optional<PcmPacket> p = buffer.PopPacket(Packet);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetData()->size(), 800u);
    EXPECT_FALSE(buffer.PopPacket(Packet));
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST(JitterBufferTest, ResetEmptiesFramesAndMarker) {
    JitterBuffer buffer(10, Packet, FrameDuration);
    pushFrames(buffer, 12);
    ASSERT_FALSE(buffer.PushPacket(nullptr));
    // Clears the 12 frames and the marker together.
    buffer.Reset();
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_FALSE(buffer.ContainsLastFrame());
}

}  // namespace
}  // namespace bridge::jps

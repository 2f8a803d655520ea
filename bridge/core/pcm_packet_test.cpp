/*
 * Checks PcmPacket's three conversions against table-driven cases and a few end-to-end paths. Each
 * ConversionCase names an operation, an input packet and the expected result. The one
 * parameterized test builds the packet, runs the operation and compares the error text, samples,
 * channel count and rate, so a failing case also proves the packet was left untouched. Fails
 * builds those error cases by reusing the input as the expected output. The plain tests chain
 * conversions to 8 kHz mono, trace a 12 kHz ramp up and down, and check that sample lists are
 * taken over and kept rather than copied.
 */
#include "bridge/core/pcm_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge::core {
namespace {

using Samples = std::vector<int16_t>;

enum class Op { kUpsample, kDownsample, kToMono };

struct ConversionCase {
    std::string name;
    Op op;
    Samples data;
    int32_t channels;
    int32_t rate;
    int32_t target;  // rate argument; unused for kToMono
    // Expected result. With an error text the packet must come back exactly as it went in.
    Samples wantData;
    int32_t wantChannels;
    int32_t wantRate;
    // An empty text marks a case that must succeed.
    std::string wantError;
};

// An error case: the packet stays as it was.
ConversionCase Fails(std::string name, Op op, Samples data, int32_t channels, int32_t rate,
                     int32_t target, std::string error) {
    // data, channels and rate each serve twice, as input and as expected result, so they are
    // copied, not moved; moving data first would leave the expected list empty.
    return {std::move(name), op,   data,     channels, rate,
            target,          data, channels, rate,     std::move(error)};
}

// gtest prints a failing parameter through this overload, so a failure shows the case name rather
// than a byte dump of the struct.
void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}

class ConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, GivesExpectedPacket) {
    const ConversionCase& c = GetParam();
    PcmPacket p(c.data, c.channels, c.rate);
    ::core::util::Error err;
    // target reaches only the rate conversions; kToMono cases pass 0.
    switch (c.op) {
        case Op::kUpsample:
            err = p.Upsample(c.target);
            break;
        case Op::kDownsample:
            err = p.Downsample(c.target);
            break;
        case Op::kToMono:
            err = p.ConvertToMono();
            break;
    }
    EXPECT_EQ(err.Text(), c.wantError);
    // Compared for failing cases too, which is what proves an error left the samples untouched.
    EXPECT_EQ(*p.GetData(), c.wantData);
    EXPECT_EQ(p.GetChannelsNum(), c.wantChannels);
    EXPECT_EQ(p.GetSampleRate(), c.wantRate);
}

constexpr Op kUp = Op::kUpsample;
constexpr Op kDown = Op::kDownsample;
constexpr Op kMono = Op::kToMono;

// The generator makes each case name the test's name, so names must be unique within a suite and
// use only letters, digits and underscores. In FullScaleDoesNotOverflow the pair 32767, -32768
// sums to -1 in 32 bits, and -1/2 truncates to 0. ZeroTarget fails the factor check because 0 %
// 16000 is 0 but 0/16000 is 0, not 2. ZeroRate and NegativeRate fail earlier, on the rate check.
INSTANTIATE_TEST_SUITE_P(
    Upsample, ConversionTest,
    testing::Values(
        // Odd positions hold the mean of their neighbours; the last repeats the last input.
        ConversionCase{"TwoSamples",
                       kUp,
                       {1000, 2000},
                       1,
                       8000,
                       16000,
                       {1000, 1500, 2000, 2000},
                       1,
                       16000,
                       ""},
        ConversionCase{"OneSample", kUp, {-7}, 1, 12000, 24000, {-7, -7}, 1, 24000, ""},
        ConversionCase{"EmptyStaysEmptyRateDoubles", kUp, {}, 1, 12000, 24000, {}, 1, 24000, ""},
        // Means truncate toward zero, also below zero: -3/2 is -1.
        ConversionCase{"NegativeMeansTruncateTowardZero",
                       kUp,
                       {-1, -2, -3, 0},
                       1,
                       8000,
                       16000,
                       {-1, -1, -2, -2, -3, -1, 0, 0},
                       1,
                       16000,
                       ""},
        ConversionCase{"FullScaleDoesNotOverflow",
                       kUp,
                       {32767, 32767, -32768, 32767},
                       1,
                       8000,
                       16000,
                       {32767, 32767, 32767, 0, -32768, 0, 32767, 32767},
                       1,
                       16000,
                       ""},
        // Interleaved channels: neighbours are the list's neighbours, the channel count stays.
        ConversionCase{"StereoWorksOnTheWholeList",
                       kUp,
                       {100, -100, 300, -300},
                       2,
                       12000,
                       24000,
                       {100, 0, -100, 100, 300, 0, -300, -300},
                       2,
                       24000,
                       ""},
        ConversionCase{
            "SameRateChangesNothing", kUp, {1, 2, 3}, 2, 8000, 8000, {1, 2, 3}, 2, 8000, ""},
        Fails("FactorFour", kUp, {1, 2}, 1, 8000, 32000,
              "Not supported upsampling from8000to32000"),
        Fails("FactorTwelveThousandToFortyEightThousand", kUp, {1}, 1, 12000, 48000,
              "Not supported upsampling from12000to48000"),
        Fails("NoWholeFactor", kUp, {1, 2}, 1, 12000, 18000,
              "Not supported upsampling from12000to18000"),
        Fails("LowerTarget", kUp, {1, 2}, 1, 16000, 8000,
              "Not supported upsampling from16000to8000"),
        Fails("ZeroTarget", kUp, {1, 2}, 1, 16000, 0, "Not supported upsampling from16000to0"),
        Fails("ZeroRate", kUp, {1, 2}, 1, 0, 16000, "Invalid sample rate 0"),
        Fails("NegativeRate", kUp, {1, 2}, 1, -8000, -16000, "Invalid sample rate -8000")),
    [](const auto& info) { return info.param.name; });

// The factor is rate/target: 48000/8000 gives blocks of 6, so TooFewSamples fails with 5 samples,
// and EmptyPacket fails with 0 samples against a block of 2. Only the target is checked for being
// positive, so ZeroRate is reported as unsupported: 0 % 8000 is 0, but 8000 > 0 fails the
// comparison. NoWholeFactor fails because 44100 % 8000 leaves 4100.
INSTANTIATE_TEST_SUITE_P(
    Downsample, ConversionTest,
    testing::Values(
        // Blocks of 6; 15/6 and 51/6 truncate; the 13th sample does not fill a block.
        ConversionCase{"MeansOfWholeBlocksTrailingDropped",
                       kDown,
                       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                       1,
                       48000,
                       8000,
                       {2, 8},
                       1,
                       8000,
                       ""},
        ConversionCase{
            "ExactlyOneBlock", kDown, {6, 6, 6, 6, 6, 12}, 1, 48000, 8000, {7}, 1, 8000, ""},
        ConversionCase{"NegativeMeansTruncateTowardZero",
                       kDown,
                       {-1, -2, -3, 0},
                       1,
                       16000,
                       8000,
                       {-1, -1},
                       1,
                       8000,
                       ""},
        ConversionCase{"FullScaleDoesNotOverflow",
                       kDown,
                       {32767, 32767, -32768, -32768},
                       1,
                       16000,
                       8000,
                       {32767, -32768},
                       1,
                       8000,
                       ""},
        // Blocks run over the interleaved list; the channel count stays.
        ConversionCase{"StereoWorksOnTheWholeList",
                       kDown,
                       {10, 20, 30, 40},
                       2,
                       16000,
                       8000,
                       {15, 35},
                       2,
                       8000,
                       ""},
        ConversionCase{"SameRateChangesNothing", kDown, {}, 1, 8000, 8000, {}, 1, 8000, ""},
        Fails("TooFewSamples", kDown, {1, 2, 3, 4, 5}, 1, 48000, 8000,
              "Too few samples in a packet"),
        Fails("EmptyPacket", kDown, {}, 1, 16000, 8000, "Too few samples in a packet"),
        Fails("HigherTarget", kDown, {1, 2}, 1, 8000, 16000,
              "Not supported downsampling from8000to16000"),
        Fails("NoWholeFactor", kDown, {1, 2}, 1, 44100, 8000,
              "Not supported downsampling from44100to8000"),
        Fails("ZeroRate", kDown, {1, 2}, 1, 0, 8000, "Not supported downsampling from0to8000"),
        Fails("ZeroTarget", kDown, {1, 2}, 1, 16000, 0, "Invalid sample rate 0"),
        Fails("NegativeTarget", kDown, {1, 2}, 1, 48000, -8000, "Invalid sample rate -8000")),
    [](const auto& info) { return info.param.name; });

// The channel count acts as the block size. ThreeChannels gives (1+2+3)/3 = 2 and (4+5+7)/3 =
// 16/3, truncated to 5, and OneFrame's (-5+6)/2 truncates to 0. A count of zero or below, or more
// channels than samples, is rejected before anything changes.
INSTANTIATE_TEST_SUITE_P(
    ConvertToMono, ConversionTest,
    testing::Values(
        // The fifth sample is a partial frame and is dropped.
        ConversionCase{"StereoTrailingPartialFrameDropped",
                       kMono,
                       {1, 3, -1, -2, 9},
                       2,
                       48000,
                       0,
                       {2, -1},
                       1,
                       48000,
                       ""},
        ConversionCase{"ThreeChannels", kMono, {1, 2, 3, 4, 5, 7}, 3, 8000, 0, {2, 5}, 1, 8000, ""},
        ConversionCase{"OneFrame", kMono, {-5, 6}, 2, 8000, 0, {0}, 1, 8000, ""},
        ConversionCase{"FullScaleDoesNotOverflow",
                       kMono,
                       {32767, 32767, -32768, -32768},
                       2,
                       8000,
                       0,
                       {32767, -32768},
                       1,
                       8000,
                       ""},
        ConversionCase{"MonoChangesNothing", kMono, {1, 2, 3}, 1, 8000, 0, {1, 2, 3}, 1, 8000, ""},
        Fails("FewerSamplesThanChannels", kMono, {1}, 2, 8000, 0, "Invalid audio packet"),
        Fails("EmptyStereo", kMono, {}, 2, 8000, 0, "Invalid audio packet"),
        Fails("NoChannels", kMono, {1, 2}, 0, 8000, 0, "Invalid audio packet"),
        Fails("NegativeChannels", kMono, {1, 2}, -2, 8000, 0, "Invalid audio packet")),
    [](const auto& info) { return info.param.name; });

// The way 8 kHz mono is reached from any stream: double while the rate is no multiple of 8000,
// lower to 8000, mix to mono. A steady signal must come out steady: no sample at the edge of
// a packet may fall to silence.
TEST(PcmPacketTest, SteadySignalStaysSteadyOnTheWayTo8kMono) {
    struct Format {
        int32_t rate;
        int32_t channels;
    };
    // Each format takes its own path. 12000 doubles once to 24000, which 8000 divides, then drops
    // by 3; 16000 stereo drops by 2; 8000 mono passes every step unchanged. All end with 160
    // samples, 20 ms at 8 kHz.
    const Format formats[] = {{8000, 1},  {12000, 1}, {12000, 2}, {16000, 2},
                              {24000, 1}, {48000, 1}, {48000, 2}};
    for (const Format& f : formats) {
        SCOPED_TRACE(testing::Message() << f.rate << " Hz, " << f.channels << " channels");
        // rate / 50 is the per-channel sample count of 20 ms; every listed rate divides evenly, so
        // no partial frame or block arises.
        const std::size_t samples20ms = static_cast<std::size_t>(f.rate / 50 * f.channels);
        PcmPacket p(Samples(samples20ms, -1234), f.channels, f.rate);

        while (p.GetSampleRate() % 8000 != 0) ASSERT_FALSE(p.Upsample(p.GetSampleRate() * 2));
        ASSERT_FALSE(p.Downsample(8000));
        ASSERT_FALSE(p.ConvertToMono());

        EXPECT_EQ(p.GetSampleRate(), 8000);
        EXPECT_EQ(p.GetChannelsNum(), 1);
        // A sample dropping to 0 at a packet edge, whether from upsampling or from block means,
        // breaks this equality.
        EXPECT_EQ(*p.GetData(), Samples(160, -1234));
    }
}

TEST(PcmPacketTest, TwelveKilohertzPacketUpAndDown) {
    Samples ramp(240);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 10);
    PcmPacket p(ramp, 1, 12000);

    // The ramp runs 0, 10, ..., 2390, so every mean can be checked by hand.
    ASSERT_FALSE(p.Upsample(24000));
    ASSERT_EQ(p.GetData()->size(), 480u);
    EXPECT_EQ((*p.GetData())[477], 2385);  // between 2380 and 2390
    EXPECT_EQ((*p.GetData())[478], 2390);
    EXPECT_EQ((*p.GetData())[479], 2390);  // the last input sample, not 0

    // 24000 / 8000 gives blocks of 3, and 480 / 3 is 160 samples.
    ASSERT_FALSE(p.Downsample(8000));
    EXPECT_EQ(p.GetSampleRate(), 8000);
    ASSERT_EQ(p.GetData()->size(), 160u);
    EXPECT_EQ((*p.GetData())[0], 5);       // (0 + 5 + 10) / 3
    EXPECT_EQ((*p.GetData())[159], 2388);  // (2385 + 2390 + 2390) / 3
}

TEST(PcmPacketTest, AListObtainedBeforeAConversionKeepsItsSamples) {
    PcmPacket p(Samples{10, 20, 30, 40}, 2, 16000);
    auto before = p.GetData();
    // Mono gives {15, 35}, then halving the rate averages them to 25. Each step puts a new list in
    // place, so before still points at the first one.
    ASSERT_FALSE(p.ConvertToMono());
    ASSERT_FALSE(p.Downsample(8000));
    EXPECT_EQ(*before, (Samples{10, 20, 30, 40}));
    EXPECT_EQ(*p.GetData(), Samples{25});
}

TEST(PcmPacketTest, ConstructorTakesOverTheList) {
    Samples data(960, 1);
    const int16_t* buffer = data.data();
    PcmPacket p(std::move(data), 2, 48000);
    // Equal buffer addresses show that the moved vector's storage became the packet's list without
    // a copy.
    EXPECT_EQ(p.GetData()->data(), buffer);
    EXPECT_EQ(p.GetChannelsNum(), 2);
    EXPECT_EQ(p.GetSampleRate(), 48000);
}

}  // namespace
}  // namespace bridge::core

/*
 * Pins the simulator's codec to fixed bytes. Table cases walk Classify's boundaries on length,
 * vocoder, frames count and status, and direct tests check the built packets and mu-law values
 * code by code. WithSize builds a zero-filled datagram with chosen bytes set, so each case differs
 * from a good one in a single field.
 */
#include "tools/jps_sim/datagram.h"

#include <gtest/gtest.h>

#include <numeric>

namespace jps_sim {
namespace {

// Every index in `set` must be below `size`; the vector is indexed without a check.
Bytes WithSize(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
    Bytes d(size, 0);
    for (auto [at, value] : set) d[at] = value;
    return d;
}

struct ClassifyCase {
    std::string name;
    Bytes datagram;
    Kind kind;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) {
    *os << c.name;
}

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, JudgesLikeTheBridge) {
    EXPECT_EQ(Classify(GetParam().datagram), GetParam().kind);
}

// "keepalive_any_vocoder" shows that header-only datagrams are judged by length and frames count
// alone. "807" and "809" sit one byte on either side of the audio length.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClassifyTest,
    testing::Values(
        ClassifyCase{"empty", {}, Kind::Short}, ClassifyCase{"seven", Bytes(7, 0xFF), Kind::Short},
        ClassifyCase{"keepalive", {9, 5, 0, 0, 0, 0, 0, 0}, Kind::HeaderOnly},
        ClassifyCase{"keepalive_any_vocoder", {0, 0xFF, 1, 0, 7, 7, 7, 7}, Kind::HeaderOnly},
        ClassifyCase{"eight_with_frames", {0, 5, 0, 5, 1, 0, 0, 0}, Kind::Malformed},
        ClassifyCase{"nine", Bytes(9, 0), Kind::Malformed},
        ClassifyCase{"807", WithSize(807, {{1, 5}, {3, 5}, {4, 1}}), Kind::Malformed},
        ClassifyCase{"809", WithSize(809, {{1, 5}, {3, 5}, {4, 1}}), Kind::Malformed},
        ClassifyCase{"vocoder_4", WithSize(808, {{1, 4}, {3, 5}, {4, 1}}), Kind::Malformed},
        ClassifyCase{"frames_4", WithSize(808, {{1, 5}, {3, 4}, {4, 1}}), Kind::Malformed},
        ClassifyCase{"status_2", WithSize(808, {{1, 5}, {3, 5}, {4, 2}}), Kind::AudioNoVoice},
        ClassifyCase{"status_ff", WithSize(808, {{1, 5}, {3, 5}, {4, 0xFF}}), Kind::Audio}),
    [](const auto& info) { return info.param.name; });

TEST(DatagramTest, HeaderOnlyIsNumberFiveAndZeros) {
    EXPECT_EQ(HeaderOnlyDatagram(7), (Bytes{7, 5, 0, 0, 0, 0, 0, 0}));
}

TEST(DatagramTest, AudioCarriesHeaderAndOneCodePerSample) {
    std::vector<std::int16_t> samples(kSamplesPerDatagram, 0);
    samples[1] = 1000;
    samples[2] = -1000;
    samples[3] = 32767;
    samples[4] = -32768;
    Bytes d = AudioDatagram(200, samples);
    ASSERT_EQ(d.size(), 808u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), (Bytes{200, 5, 0, 5, 1, 0, 0, 0}));
    // Silence encodes to 0xFF. +1000 gives 0xCE and -1000 gives 0x4E, the same code with the sign
    // bit clear. The two extremes saturate to 0x80 and 0x00.
    EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 13), (Bytes{0xFF, 0xCE, 0x4E, 0x80, 0x00}));
    EXPECT_EQ(Classify(d), Kind::Audio);
    EXPECT_EQ(Payload(d).size(), kSamplesPerDatagram);
    EXPECT_TRUE(Payload(HeaderOnlyDatagram(0)).empty());
}

TEST(DatagramTest, MuLawValues) {
    // 0x00 and 0x80 are the largest magnitudes, and 0x7F and 0xFF both decode to zero. 1000
    // encodes to segment 3, mantissa 1, which decodes as ((1 << 3) + 132) << 3 - 132 = 988.
    EXPECT_EQ(DecodeMuLaw(Bytes{0x00, 0x80, 0x7F, 0xFF}),
              (std::vector<std::int16_t>{-32124, 32124, 0, 0}));
    EXPECT_EQ(DecodeMuLaw(EncodeMuLaw(std::vector<std::int16_t>{1000})),
              std::vector<std::int16_t>{988});
    // Decoding then encoding gives every code back but the negative zero.
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    Bytes again = EncodeMuLaw(DecodeMuLaw(all));
    for (int c = 0; c < 256; ++c) {
        // 0x7F decodes to 0, which encodes back as 0xFF, so it is the one code not returned.
        if (c != 0x7F) {
            EXPECT_EQ(again[c], c) << c;
        }
    }
}

}  // namespace
}  // namespace jps_sim

/*
 * Tests the JPS datagram builder and checker and the mu-law codec: the counter's advance and wrap,
 * the header and payload bytes, each check rule with lengths on both sides of 808, the decoded
 * packet's format, known codes, and an encode/decode round trip. The helpers build headers with
 * zero reserved bytes and datagrams whose payload is 0x80, so that a decoded payload is never
 * silence.
 */
#include "bridge/jps/datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/jps/g711.h"

namespace bridge::jps {
namespace {

using core::PcmPacket;
using Bytes = std::vector<std::uint8_t>;

// Bytes 2 and 5-7 are fixed at 0 here. The case that needs nonzero reserved bytes spells its bytes
// out.
Bytes header(std::uint8_t b0, std::uint8_t b1, std::uint8_t b3, std::uint8_t b4) {
    return Bytes{b0, b1, 0, b3, b4, 0, 0, 0};
}

// A datagram of `size` bytes whose header starts as given; the rest 0x80.
Bytes datagram(std::size_t size, std::uint8_t b1, std::uint8_t b3, std::uint8_t b4,
               std::uint8_t b0 = 0) {
    Bytes d(size, 0x80);
    Bytes h = header(b0, b1, b3, b4);
    // The header is copied only as far as the datagram reaches, so sizes below 8 get a truncated
    // header.
    for (std::size_t i = 0; i < std::min<std::size_t>(size, h.size()); ++i) d[i] = h[i];
    return d;
}

TEST(DatagramTest, KeepaliveCarriesTheCounterAndAdvancesIt) {
    std::uint8_t counter = 7;
    // With no packet the datagram is the bare header: the counter value, vocoder 5, and zeros
    // elsewhere.
    EXPECT_EQ(generateJpsPacket(counter, nullptr), header(7, 5, 0, 0));
    EXPECT_EQ(counter, 8);
}

TEST(DatagramTest, AudioDatagramHasHeaderAndOneCodePerSample) {
    std::uint8_t counter = 42;
    PcmPacket silence(std::vector<std::int16_t>(800, 0), 1, 8000);
    Bytes d = generateJpsPacket(counter, &silence);
    ASSERT_EQ(d.size(), 808u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), header(42, 5, 5, 1));
    // Silence (sample 0) encodes to 0xFF, so every payload byte is 0xFF.
    EXPECT_EQ(Bytes(d.begin() + 8, d.end()), Bytes(800, 0xFF));
    EXPECT_EQ(counter, 43);
}

TEST(DatagramTest, CounterWrapsAfter256Datagrams) {
    std::uint8_t counter = 200;
    PcmPacket p(std::vector<std::int16_t>(800, 0), 1, 8000);
    // Keepalives and audio datagrams alternate, and both advance the counter. The cast mirrors the
    // uint8 wrap: at i = 56, 200 + 56 = 256 gives 0, and after 256 calls the counter is back at
    // 200.
    for (int i = 0; i < 256; ++i) {
        Bytes d = generateJpsPacket(counter, i % 2 ? &p : nullptr);
        EXPECT_EQ(d[0], static_cast<std::uint8_t>(200 + i));
    }
    EXPECT_EQ(counter, 200);
}

TEST(DatagramTest, CheckRules) {
    struct Case {
        std::string name;
        Bytes datagram;
        bool audio;
        std::string error;
    };
    const std::string notJps = "Not a JPS packet";
    const std::string format = "Audio format is not supported";
    // The keepalive cases show that an 8-byte packet with byte 3 equal to 0 passes whatever its
    // other bytes hold. The vocoder and frames cases fail even with the audio bit clear, because
    // format is checked before status. Status 0x02 has bit 0 clear, so it gives neither audio nor
    // error.
    const Case cases[] = {
        {"empty", Bytes{}, false, ""},
        {"7 bytes", Bytes(7, 0xFF), false, ""},
        {"keepalive", header(9, 5, 0, 0), false, ""},
        {"keepalive, vocoder 0", header(0, 0, 0, 0xFF), false, ""},
        {"keepalive, vocoder 0xFF", Bytes{0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false, ""},
        {"8 bytes, frames 5", header(0, 5, 5, 1), false, notJps},
        {"9 bytes", datagram(9, 5, 5, 1), false, notJps},
        {"100 bytes", datagram(100, 5, 5, 1), false, notJps},
        {"807 bytes", datagram(807, 5, 5, 1), false, notJps},
        {"809 bytes", datagram(809, 5, 5, 1), false, notJps},
        {"vocoder 4", datagram(808, 4, 5, 1), false, format},
        {"vocoder 4, no audio bit", datagram(808, 4, 5, 0), false, format},
        {"frames 4", datagram(808, 5, 4, 1), false, format},
        {"frames 4, no audio bit", datagram(808, 5, 4, 0), false, format},
        {"status 0x02", datagram(808, 5, 5, 0x02), false, ""},
        {"status 0xFF", datagram(808, 5, 5, 0xFF), true, ""},
        {"status 1, any number", datagram(808, 5, 5, 1, 0xAB), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [packet, err] = parseJpsPacket(c.datagram);
        EXPECT_EQ(packet.has_value(), c.audio);
        // An empty Text() means no error.
        EXPECT_EQ(err.Text(), c.error);
    }
}

TEST(DatagramTest, PayloadDecodesToMono8kHz) {
    struct Case {
        std::uint8_t code;
        std::int16_t sample;
    };
    // Both 0x7F and 0xFF decode to 0, since mu-law has a positive and a negative zero.
    for (Case c : {Case{0x80, 32124}, Case{0x00, -32124}, Case{0xFF, 0}, Case{0x7F, 0}}) {
        SCOPED_TRACE(c.code);
        Bytes d = datagram(808, 5, 5, 1);
        std::fill(d.begin() + 8, d.end(), c.code);
        auto [packet, err] = parseJpsPacket(d);
        ASSERT_TRUE(packet);
        EXPECT_FALSE(err);
        EXPECT_EQ(*packet->GetData(), std::vector<std::int16_t>(800, c.sample));
        EXPECT_EQ(packet->GetChannelsNum(), 1);
        EXPECT_EQ(packet->GetSampleRate(), 8000);
    }
}

TEST(DatagramTest, MuLawValues) {
    struct Case {
        std::int16_t sample;
        std::uint8_t code;
    };
    for (Case c : {Case{0, 0xFF}, Case{1000, 0xCE}, Case{-1000, 0x4E}, Case{32767, 0x80},
                   Case{-32768, 0x00}}) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(EncodeMuLaw(c.sample), c.code);
    }
    EXPECT_EQ(DecodeMuLaw(0x00), -32124);
    EXPECT_EQ(DecodeMuLaw(0x80), 32124);
    EXPECT_EQ(DecodeMuLaw(0x7F), 0);
    EXPECT_EQ(DecodeMuLaw(0xFF), 0);
    // 1000 encodes to 0xCE, which decodes to 988: the quantisation step in that segment loses 12.
    EXPECT_EQ(DecodeMuLaw(EncodeMuLaw(1000)), 988);
}

TEST(DatagramTest, AudioSurvivesARoundTripWithinTheQuantisationStep) {
    std::vector<std::int16_t> samples(800);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // i * 97 % 2001 spans 0..2000, so the samples range from -1000 * 16 = -16000 to +16000,
        // spread over the segments rather than in a ramp.
        samples[i] = static_cast<std::int16_t>((static_cast<int>(i) * 97 % 2001 - 1000) * 16);
    }
    PcmPacket p(samples, 1, 8000);
    std::uint8_t counter = 0;
    auto [decoded, err] = parseJpsPacket(generateJpsPacket(counter, &p));
    ASSERT_TRUE(decoded);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // mu-law keeps about 4 bits of mantissa: the step is at most 1/16 of the magnitude.
        EXPECT_LE(std::abs(decoded->GetData()->at(i) - samples[i]), std::abs(samples[i]) / 16 + 8)
            << i;
    }
}

}  // namespace
}  // namespace bridge::jps

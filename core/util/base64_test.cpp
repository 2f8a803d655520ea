#include "core/util/base64.h"

#include <gtest/gtest.h>

namespace core::util {
namespace {

TEST(Base64, EncodesWithPadding) {
    struct Case {
        std::string_view text;
        std::string base64;
    };
    const Case cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"alice:s@cret", "YWxpY2U6c0BjcmV0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64Encode(c.text), c.base64);
    }
    const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(Base64Encode(std::span<const std::uint8_t>(high)), "+/+/");
}

// `bytes` are what decoding yields up to the first fault; `whole` whether the text had none.
TEST(Base64, DecodesUpToTheFirstFault) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string text;
        Bytes bytes;
        bool whole;
    };
    const Case cases[] = {
        {"QB8BFA==", {0x40, 0x1F, 0x01, 0x14}, true},
        {"QB8B", {0x40, 0x1F, 0x01}, true},
        {"QB8BFAE=", {0x40, 0x1F, 0x01, 0x14, 0x01}, true},
        {"QB8BFA=\r\n=", {0x40, 0x1F, 0x01, 0x14}, true},  // line breaks inside the padding
        {"QB\n8BFA==\r\n", {0x40, 0x1F, 0x01, 0x14}, true},
        {"", {}, true},
        {"QB8BFA", {0x40, 0x1F, 0x01}, false},              // padding missing: the group is dropped
        {"QB8BFA=", {0x40, 0x1F, 0x01}, false},             // padding cut short
        {"QB8BFA=A", {0x40, 0x1F, 0x01}, false},            // data after padding
        {"QB8BFA==QB8B", {0x40, 0x1F, 0x01, 0x14}, false},  // nothing after the padding counts
        {"QB8B=A==", {0x40, 0x1F, 0x01}, false},            // padding right after a whole group
        {"QB-_FA==", {}, false},                            // the URL alphabet
        {"QB8 FA==", {}, false},
        {"Q===", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Base64Decoded d = Base64Decode(c.text);
        EXPECT_EQ(d.bytes, c.bytes);
        EXPECT_EQ(d.whole, c.whole);
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t n : {0, 1, 2, 3, 255, 256}) {
        SCOPED_TRACE(n);
        std::span<const std::uint8_t> part(all.data(), n);
        const Base64Decoded d = Base64Decode(Base64Encode(part));
        EXPECT_TRUE(d.whole);
        EXPECT_EQ(d.bytes, std::vector<std::uint8_t>(part.begin(), part.end()));
    }
}

}  // namespace
}  // namespace core::util

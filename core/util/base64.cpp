/*
 * Encodes bytes three at a time into four characters of Alphabet, padding a last one or two bytes
 * with "=", and decodes by packing sextets into a 24-bit group that gives three bytes for every
 * four characters. Decoding stops at the first character it cannot use and returns what the
 * finished groups gave; `whole` is true only when the text ends on a group boundary, or after
 * correct padding followed only by line breaks.
 */
#include "core/util/base64.h"

namespace core::util {
namespace {

constexpr std::string_view Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the character's index in Alphabet (0..63), or -1 for any other character, which the
// decoder then handles as padding or a fault.
int sextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isLineBreak(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // One group of four characters per three bytes, started or not: 5 bytes give (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "foo" is 0x66 0x6F 0x6F, so v = 0x666F6F, whose sextets 25, 38, 61, 47 give "Zm9v".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(Alphabet[(v >> shift) & 63]);
    }
    // With one byte left, "f" (0x66) gives sextets 25 and 32, so "Zg=="; with two bytes left,
    // three characters and one "=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out.push_back(Alphabet[(v >> 18) & 63]);
        out.push_back(Alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? Alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string Base64Encode(std::string_view text) {
    return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Base64Decoded Base64Decode(std::string_view text) {
    Base64Decoded out;
    out.bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;  // sextets in `group`
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // Line breaks are skipped everywhere, even between two "=", as in "QB8BFA=\r\n=".
        if (isLineBreak(c)) continue;
        if (const int v = sextetOf(c); v >= 0) {
            group = group << 6 | std::uint32_t(v);
            if (++count == 4) {
                out.bytes.push_back(std::uint8_t(group >> 16));
                out.bytes.push_back(std::uint8_t(group >> 8));
                out.bytes.push_back(std::uint8_t(group));
                group = 0;
                count = 0;
            }
            continue;
        }
        // "=" is padding only after two or three sextets; after zero or one ("Q==="), or for any
        // other character, decoding stops with whole false and the partial group is dropped.
        if (c != '=' || count < 2) return out;
        if (count == 2) {  // a second "=" must follow
            do ++i;
            while (i < text.size() && isLineBreak(text[i]));
            if (i == text.size() || text[i] != '=') return out;
        }
        // Missing sextets are shifted in as zeros so the group lines up like a full one: count 2
        // shifts by 12 and gives one byte, count 3 shifts by 6 and gives two.
        group <<= 6 * (4 - count);
        out.bytes.push_back(std::uint8_t(group >> 16));
        if (count == 3) out.bytes.push_back(std::uint8_t(group >> 8));
        count = 0;
        // Only line breaks may follow the padding.
        for (++i; i < text.size(); ++i) {
            // The padded group's bytes are already stored, so "QB8BFA==QB8B" gives four bytes with
            // whole false.
            if (!isLineBreak(text[i])) return out;
        }
        break;
    }
    // A group cut off by the end of the text leaves count nonzero and is dropped: "QB8BFA" gives
    // three bytes, whole false.
    out.whole = count == 0;
    return out;
}

}  // namespace core::util

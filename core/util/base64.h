// Base64 of RFC 4648 with the standard alphabet and "=" padding.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::util {

std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::string_view text);

struct Base64Decoded {
    // The bytes of the whole groups before the first fault; a group ended by "=" ends the text,
    // a group cut short by a fault or by the end of the text is dropped.
    std::vector<std::uint8_t> bytes;
    // The text was base64 throughout: every character but line breaks used, the last group
    // full or padded.
    bool whole = false;
};

// Line feeds and carriage returns are skipped anywhere.
Base64Decoded Base64Decode(std::string_view text);

}  // namespace core::util

// Crash reports. (Being written.)
#pragma once

#include <string_view>

namespace platform {

// Writes a crash report beginning with "panic: " and the text to standard error and ends the
// process with status 2.
[[noreturn]] void panic(std::string_view text);

}  // namespace platform

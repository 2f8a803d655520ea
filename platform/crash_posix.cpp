#include <cstdio>
#include <cstdlib>

#include "platform/crash.h"

namespace platform {

void panic(std::string_view text) {
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(text.size()), text.data());
    std::_Exit(2);
}

}  // namespace platform

/*
 * Flushes all C streams; _Exit then skips destructors and atexit handlers.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/exit.h"

namespace platform {

void ExitNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace platform

// Ending the process at once.
#pragma once

namespace platform {

// Flushes the C streams and ends the process with `status`, like a process that is killed:
// no static destructors run while other threads may still be working.
[[noreturn]] void ExitNow(int status);

}  // namespace platform

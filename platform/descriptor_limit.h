// The process's limit on open descriptors.
//
// Every connection of the status server and every connector's socket costs descriptors. The
// soft limit that a process inherits is often far below what the system allows it (1024
// under systemd and most shells), so the program raises it to the hard limit at start-up, as
// servers do; the hard limit stays the administrator's (LimitNOFILE= in the unit, ulimit -Hn).
//
// Thread-safety: call it early in main; it changes a process-wide setting.
#pragma once

#include "core/util/error.h"

namespace platform {

// Raises the soft limit on open descriptors to the hard limit.
core::util::Error RaiseDescriptorLimit();

}  // namespace platform

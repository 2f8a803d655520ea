// What logging tells the program shell beyond its lines: the line that explains a failure exit,
// repeated on standard error, and why the configuration's log file was refused.
//
// Thread-safety: both may be called from any thread.
#pragma once

#include "core/util/error.h"

namespace bridge::core {

// Repeats on standard error the line that the calling thread logged last (time stamp, caption
// and message, with a bare line feed at its end), while the log goes to a file; otherwise, or
// when the thread has logged nothing, does nothing. For the line that says why the process is
// about to end with a failure status, so that whoever started the program sees why without
// looking for the log. The fatal forms of Logger do it themselves.
void RepeatFailureOnStandardError();

// Why the last LoggerUpdate with a configuration could not use that configuration's log file
// (the probe's error, which names the file, or the writer's, whose thread could not start), or
// none when it could or when the configuration disables file logging.
::core::util::Error LogFileRefusal();

}  // namespace bridge::core

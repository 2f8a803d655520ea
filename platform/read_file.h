// ReadRegularFile: reads a whole file that must be a regular file, up to a size bound.
//
// The file is opened without blocking, so a FIFO never holds up the caller (a FIFO, a device,
// a socket or a folder is refused, not read), and a file that is larger than the bound, or
// keeps growing past it while it is read, is refused rather than read until memory runs out.
//
// Thread-safe: it keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "core/util/error.h"

namespace platform {

// The whole content of the regular file `path`, or the error: "open <path>: ..." when it
// cannot be opened, "read <path>: ..." when it cannot be read, is not a regular file or holds
// more than `maxBytes` bytes.
std::pair<std::string, core::util::Error> ReadRegularFile(const std::string& path,
                                                          std::size_t maxBytes);

// The text of a file under /proc such as "/proc/<pid>/stat", or what could be read of it: empty
// when it cannot be read, for one when its process ends meanwhile (the read then fails with
// ESRCH). Never throws.
inline std::string ReadProcFile(const std::string& path) {
    return ReadRegularFile(path, std::size_t{1} << 20).first;
}

}  // namespace platform

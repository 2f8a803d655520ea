// The error of a failed operating-system call on a file, from errno: "<op> <path>: <reason>",
// wrapping the errno code (generic category) so that callers can test it with Error::Is.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "core/util/error.h"

namespace platform {

inline core::util::Error OsError(const char* op, const std::string& path) {
    return core::util::Error::Wrap(
        std::string(op) + " " + path,
        core::util::Error::FromCode(std::error_code(errno, std::generic_category())));
}

}  // namespace platform

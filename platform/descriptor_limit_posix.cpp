/*
 * Sets the soft descriptor limit to the hard limit, skipping setrlimit when both already match.
 */
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#include "platform/descriptor_limit.h"

namespace platform {

core::util::Error RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur == limit.rlim_max) return {};
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return {};
    }
    // Either call's failure lands here with its errno still set.
    return core::util::Error::Wrap(
        "raise the descriptor limit",
        core::util::Error::FromCode(std::error_code(errno, std::generic_category())));
}

}  // namespace platform

// Logging. (Being written: only the default log location exists yet.)
#pragma once

#include <string>

namespace bridge::core {

// The default log file path, fixed at start-up.
const std::string& DefaultLogFilePath();

}  // namespace bridge::core

#include "bridge/core/logs.h"

namespace bridge::core {

const std::string& DefaultLogFilePath() {
    static const std::string path = "./durovoviriv.log";
    return path;
}

}  // namespace bridge::core

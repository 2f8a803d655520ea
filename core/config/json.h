// The generic configuration loader. (Being written: only the record exists yet.)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace core::config {

struct JsonFileConfiguration {
    std::string FileName;     // option -c
    std::int32_t InstanceId = 0;  // option -i
    std::string Environment;  // option -e
    std::optional<std::array<std::uint8_t, 32>> PrivateKey;  // "CONFIG_KEY" or the key file
};

}  // namespace core::config

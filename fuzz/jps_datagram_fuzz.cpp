// Fuzzes the check of a datagram received from a JPS unit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/jps/datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [packet, err] = bridge::jps::parseJpsPacket(std::span(data, size));
    if (packet && packet->GetData()->size() != bridge::jps::AudioDataLen) __builtin_trap();
    if (packet && err) __builtin_trap();
    return 0;
}

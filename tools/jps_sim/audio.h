// The simulator's audio: 16-bit PCM at 8 kHz mono, read from and written to WAV files, or a tone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/util/error.h"

namespace jps_sim {

using Samples = std::vector<std::int16_t>;

// A sine tone of `hz` at `amplitude` (0..32767), 8 kHz, `length` long (whole samples).
Samples Tone(double hz, std::chrono::milliseconds length, int amplitude = 8000);

// Reads a WAV file of 16-bit PCM, 8000 Hz, mono; any other format is refused with an error that
// names what the file holds.
core::util::Error ReadWav(const std::filesystem::path& path, Samples& samples);

// Writes `samples` as a WAV file of 16-bit PCM, 8000 Hz, mono.
core::util::Error WriteWav(const std::filesystem::path& path,
                           std::span<const std::int16_t> samples);

}  // namespace jps_sim

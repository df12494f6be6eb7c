#pragma once
// Conversion of mono audio to the 16 kHz the speech engines take.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::audio {

inline constexpr std::uint32_t kEngineRate = 16000;

// Resamples mono samples from `rate` to 16 kHz (a copy when the rate already is 16 kHz).
core::Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace vorbellix::audio

#pragma once
// Mono f32 samples as an in-memory WAV file: the canonical 44-byte header (PCM, one channel, 16 bits)
// followed by the samples, little-endian. The cloud speech engines upload it, and a kept recording
// falls back to it when compression fails.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;

// Each sample is clamped to −1 … 1, scaled by 32767 and rounded half away from zero; NaN becomes 0.
[[nodiscard]] core::Result<std::vector<std::uint8_t>> wav_bytes(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace vorbellix::audio

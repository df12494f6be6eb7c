#pragma once
// The in-memory WAV file the cloud speech engines upload: the canonical 44-byte header (PCM, one
// channel, 16 bits) followed by the samples as signed 16-bit little-endian integers.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vorbellix::audio {

// Samples are clamped to -1..1, scaled by 32767 and rounded half away from zero; NaN becomes 0.
// The failure is a sentence ("could not write audio: {}"); with an in-memory buffer it only
// happens when the data size cannot be written in the header's 32 bits.
std::expected<std::string, std::string> wav_bytes(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace vorbellix::audio

#pragma once
// Any audio file FFmpeg can read (MP3, M4A/AAC, FLAC, WAV, Ogg, ...) converted in process to a
// 16 kHz mono WAV file of signed 16-bit little-endian samples: its first audio stream, decoded,
// mixed down and resampled.
#include <filesystem>
#include <string>
#include <expected>

namespace vorbellix::audio {

// Writes `out` (made or truncated). On failure nothing is left at `out` and the error says what
// went wrong with the file.
[[nodiscard]] std::expected<void, std::string> decode_to_mono_wav(const std::filesystem::path& in,
                                                                 const std::filesystem::path& out);

}  // namespace vorbellix::audio

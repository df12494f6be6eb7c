#pragma once
// An audio file of the kinds an import takes (MP3, AAC, M4A/M4B/MP4, FLAC, WAV, AIFF, CAF, told
// apart by their contents) converted in process to a 16 kHz mono WAV file of signed 16-bit
// little-endian samples: its first audio stream, decoded, mixed down and resampled. Nothing but the
// file itself is opened: playlists and other containers that name further files are refused.
#include <filesystem>
#include <string>
#include <expected>

namespace vorbellix::audio {

// Writes `out` (made or truncated). On failure nothing is left at `out` and the error says what
// went wrong with the file.
[[nodiscard]] std::expected<void, std::string> decode_to_mono_wav(const std::filesystem::path& in,
                                                                 const std::filesystem::path& out);

}  // namespace vorbellix::audio

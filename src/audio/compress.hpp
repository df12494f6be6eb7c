#pragma once
// Compression of a kept recording: 16 kHz mono samples become AAC (average bit rate 24,000 bit/s) in
// an M4A file, whose filler atoms are then dropped with the chunk offsets moved to match.
//
// M4A atoms: a 32-bit big-endian size that counts the 8-byte header, a four-letter type, the payload.
// An `stco` payload: version (1 byte), flags (3), entry count (32-bit big-endian), then that many
// 32-bit big-endian chunk offsets counted from the start of the file.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::audio::compress {

inline constexpr std::uint32_t kKeptBitRate = 24000;

struct CompressError {
  enum class Kind : std::uint8_t { Encode, Write };
  Kind kind = Kind::Encode;
  std::int32_t status = 0;  // Encode: the encoder's failing status
  std::string detail;       // Write: the I/O error
  std::string message() const;
  bool operator==(const CompressError&) const = default;
};

// "could not encode the audio: OSStatus {}" or "could not write the encoded audio: {}".
std::string fmt_compress_error(const CompressError& error);

// Lowers every offset of every `stco` table within the atom sequence by `delta`. False on a `co64`
// table, an offset below `delta` (the entries before it stay lowered), or a size or count that runs
// past the end; nothing outside `bytes` is ever read or written.
bool shift_chunk_offsets(std::span<std::uint8_t> bytes, std::uint32_t delta);

// When the file's top-level atoms hold a `moov` followed later by exactly one `mdat`, and `free` or
// `skip` atoms before the `mdat` add up to more than zero bytes: the file without any top-level `free`
// or `skip` atom, its offsets lowered by those bytes. Otherwise (or when the shift fails) the file as
// given.
std::vector<std::uint8_t> drop_filler_atoms(std::vector<std::uint8_t> file);

// 16 kHz mono samples as the bytes of an AAC M4A file, encoded through a temporary file in the
// system's temporary folder that is removed afterwards.
[[nodiscard]] core::Result<std::vector<std::uint8_t>, CompressError> compress_m4a(std::span<const float> samples_16k);

// What a dictation keeps of its recording: the file's bytes, its length and its format.
struct KeptAudio {
  std::vector<std::uint8_t> bytes;
  std::uint32_t audio_ms = 0;
  std::string format;  // "aac" or "wav"
};

// The recording at 16 kHz compressed to M4A, or as WAV when compression fails (logged); an error
// only when the WAV cannot be made either. A resampling failure keeps no samples.
[[nodiscard]] core::Result<KeptAudio> keep_audio(std::span<const float> samples, std::uint32_t rate);

}  // namespace vorbellix::audio::compress

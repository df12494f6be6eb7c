#pragma once
// `vorbellix transcribe FILE`: one WAV file through the configured speech engine and the text
// passes, printed as text or JSON.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "stt/speech_engines.hpp"

namespace vorbellix::cli {

struct DecodedWav {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
};

// The longest clip the local speech engines accept, and the highest sample rate read.
inline constexpr std::uint32_t kMaxWavSeconds = 600;
inline constexpr std::uint32_t kMaxWavSampleRate = 192000;

// Reads a WAV file into mono samples: integers scaled by 1 / 2^(bits-1), floats unchanged,
// channels averaged per frame. Only a regular file is opened (a FIFO or device in its place is
// refused without blocking), and a recording longer than kMaxWavSeconds or sampled faster than
// kMaxWavSampleRate is refused before it is read whole. The error text is the reader's own.
[[nodiscard]] core::Result<DecodedWav> decode_wav(const std::string& path);

// Returns the process exit code: 0 printed a result, 1 a reported error (also a result that
// standard output did not take), 2 no file given. The engine comes from `speech`.
int transcribe_file(stt::SpeechEngines& speech, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err);

// In JSON mode {"error": message} on out, else "vorbellix: {message}" on err.
void report_error(bool json, const std::string& message, std::ostream& out, std::ostream& err);

}  // namespace vorbellix::cli

#pragma once
// The feedback cues' reader: a RIFF/WAVE file of integer PCM (8, 16, 24 or 32 bits) or IEEE float (32
// or 64 bits) samples, plain or in the extensible header, read whole into interleaved floats scaled as
// libsndfile scales them (an integer sample over 2^(bits−1), unsigned 8-bit samples about 128). The
// cues are prepared at start so that the first one plays at once; read here, an idle application runs
// none of libsndfile's code for them.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::platform::linux_audio {

struct WavSound {
  std::vector<float> samples;  // interleaved, frames × channels
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The samples of `file`. A data chunk that runs past the end of the file gives the whole frames that
// are there. Fails, saying why, for a file that cannot be read, is not RIFF/WAVE, lacks its format or
// data chunk, or holds another encoding (compressed, A-law, μ-law, ADPCM...).
[[nodiscard]] core::Result<WavSound> read_wav_sound(const std::filesystem::path& file);

}  // namespace vorbellix::platform::linux_audio

#pragma once
// Conversion of mono audio to the 16 kHz the speech engines, the voice detector and the kept
// recordings take. Every call builds its own resampler, so calls are independent and each buffer is
// converted as if silence lay before and after it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::audio {

inline constexpr std::uint32_t kEngineRate = 16000;
// The resampler's library, opened on the first conversion that needs it.
inline constexpr const char* kSoxrSoname = "libsoxr.so.0";
// Frames handed to the resampler per call.
inline constexpr std::size_t kResampleChunk = 1024;

struct ResampleError {
  enum class Kind : std::uint8_t { InvalidRate, Construction, Processing };
  Kind kind = Kind::Processing;
  std::uint32_t rate = 0;  // InvalidRate
  std::string detail;      // Construction, Processing
  std::string message() const;
  bool operator==(const ResampleError&) const = default;
};

// Exactly ceil(16000 / rate × n) samples whose first one lines up with the first input sample; a copy
// when the rate already is 16 kHz or the input is empty. A rate of 0 fails, even for empty input; a
// resampler library that cannot be opened fails with its name and the package to install.
[[nodiscard]] core::Result<std::vector<float>, ResampleError> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace vorbellix::audio

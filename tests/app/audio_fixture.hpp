#pragma once
// A loud square wave at 400 Hz (16 kHz samples): the voice detector takes it for speech.
#include <cstddef>
#include <vector>

namespace vorbellix::testing {

inline std::vector<float> tone(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = (i % 40 < 20) ? 0.2f : -0.2f;
  return out;
}

}  // namespace vorbellix::testing

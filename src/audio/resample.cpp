#include "audio/resample.hpp"

#include <soxr.h>

#include <cmath>

namespace vorbellix::audio {

core::Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (rate == 0) return core::fail("audio has no sample rate");
  if (rate == kEngineRate) return std::vector<float>(samples.begin(), samples.end());
  const double ratio = static_cast<double>(kEngineRate) / rate;
  std::vector<float> out(static_cast<std::size_t>(std::ceil(samples.size() * ratio)) + 16);
  std::size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(rate, kEngineRate, 1, samples.data(), samples.size(), nullptr, out.data(),
                                  out.size(), &done, &io, &q, nullptr);
  if (err) return core::fail(std::string("resampling failed: ") + err);
  out.resize(done);
  return out;
}

}  // namespace vorbellix::audio

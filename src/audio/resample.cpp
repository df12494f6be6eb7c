#include "audio/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/system_library.hpp"

namespace vorbellix::audio {

namespace {

// libsoxr, opened on the first conversion: linked, it and the OpenMP runtime it brings were loaded
// at every start, though an idle application converts nothing.
#define VX_SOXR_FUNCTIONS(X) \
  X(soxr_io_spec)            \
  X(soxr_quality_spec)       \
  X(soxr_runtime_spec)       \
  X(soxr_create)             \
  X(soxr_process)            \
  X(soxr_delete)

struct SoxrFunctions {
  VX_SOXR_FUNCTIONS(VX_SYSTEM_FUNCTION_MEMBER)
};

std::expected<const SoxrFunctions*, std::string> soxr_functions() {
  static const auto opened = core::system_library::open_table<SoxrFunctions>(
      kSoxrSoname, "libsoxr0", {VX_SOXR_FUNCTIONS(VX_SYSTEM_FUNCTION_NAME)});
  return core::system_library::table_of(opened);
}

}  // namespace

std::string ResampleError::message() const {
  switch (kind) {
    case Kind::InvalidRate:
      return fmt::format("invalid sample rate: {} Hz", rate);
    case Kind::Construction:
      return fmt::format("resampler construction failed: {}", detail);
    case Kind::Processing:
      break;
  }
  return fmt::format("resampling failed: {}", detail);
}

core::Result<std::vector<float>, ResampleError> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (rate == 0) return std::unexpected(ResampleError{ResampleError::Kind::InvalidRate, 0, {}});
  if (samples.empty() || rate == kEngineRate) return std::vector<float>(samples.begin(), samples.end());

  const double ratio = static_cast<double>(kEngineRate) / static_cast<double>(rate);
  const auto expected = static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(samples.size())));

  const auto lib = soxr_functions();
  if (!lib) return std::unexpected(ResampleError{ResampleError::Kind::Construction, 0, lib.error()});
  const SoxrFunctions& sx = **lib;
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = sx.soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = sx.soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = sx.soxr_runtime_spec(1);
  std::unique_ptr<soxr, decltype(sx.soxr_delete)> resampler(
      sx.soxr_create(rate, kEngineRate, 1, &err, &io, &quality, &runtime), sx.soxr_delete);
  if (err || !resampler) {
    return std::unexpected(ResampleError{ResampleError::Kind::Construction, 0, err ? err : "no resampler"});
  }

  // The resampler trims its own filter latency from the front, so its first output frame already
  // lines up with the first input frame; what remains is to flush its tail and fix the length.
  std::vector<float> out(expected + kResampleChunk);
  std::size_t produced = 0;
  const auto room = [&] {
    if (out.size() - produced < kResampleChunk) out.resize(out.size() + kResampleChunk);
    return out.size() - produced;
  };
  std::size_t fed = 0;
  while (fed < samples.size()) {
    const std::size_t chunk = std::min(kResampleChunk, samples.size() - fed);
    std::size_t used = 0;
    std::size_t done = 0;
    err = sx.soxr_process(resampler.get(), samples.data() + fed, chunk, &used, out.data() + produced, room(), &done);
    if (err) return std::unexpected(ResampleError{ResampleError::Kind::Processing, 0, err});
    fed += used;
    produced += done;
  }
  // A null input marks the end; the resampler then drains what its filter still holds.
  for (int guard = 0; produced < expected && guard < 64; ++guard) {
    std::size_t done = 0;
    err = sx.soxr_process(resampler.get(), nullptr, 0, nullptr, out.data() + produced, room(), &done);
    if (err) return std::unexpected(ResampleError{ResampleError::Kind::Processing, 0, err});
    if (done == 0) break;
    produced += done;
  }
  // Whatever the flush did not cover is the silence after the buffer.
  if (produced < expected) std::fill(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end(), 0.0f);
  out.resize(expected);
  return out;
}

}  // namespace vorbellix::audio

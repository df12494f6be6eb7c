/*
 * Computes log-mel features from audio samples for voice-embedding models. The window, filter
 * weights and FFT plan are built once, on first use, and then shared read-only by all calls, while
 * each call allocates its own FFT buffers. log_mel_filter_bank() takes each frame through mean
 * removal, pre-emphasis, windowing, the FFT and the mel filters; voice_features() then subtracts
 * each bin's mean. An FFT library that cannot be opened is remembered in the tables and reported
 * as an error by each call that gets as far as using them.
 */
#include "stt/local/voice_features.hpp"

#include <fftw3.h>

#include <array>
#include <cmath>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>

#include "core/system_library.hpp"

namespace vorbellix::stt::local::fbank {

namespace {

// FFTW, opened when the first voice features are computed: linked, it was loaded at every start,
// though an idle application computes none.
#define VX_FFTW_FUNCTIONS(X) \
  X(fftw_alloc_real)         \
  X(fftw_alloc_complex)      \
  X(fftw_free)               \
  X(fftw_plan_dft_r2c_1d)    \
  X(fftw_execute_dft_r2c)

// The macro list yields both the members here and the names to look up in the constructor, so one
// entry adds a function to both in the same order.
struct FftwFunctions {
  VX_FFTW_FUNCTIONS(VX_SYSTEM_FUNCTION_MEMBER)
};

constexpr std::size_t kFbankFft = 512;
// A real transform of 512 points has 257 distinct bins, from 0 Hz to the Nyquist frequency.
constexpr std::size_t kFbankSpectrum = kFbankFft / 2 + 1;
constexpr double kFbankSampleRate = 16000.0;
constexpr double kFbankLowHz = 20.0;
constexpr double kFbankPreemphasis = 0.97;

double fbank_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// The per-bin weights over the spectrum (the Nyquist bin never weighs), and the window, made once.
struct FbankTables {
  std::array<double, kFrameLength> window{};
  std::vector<std::array<double, kFbankSpectrum>> banks;
  // The library's functions, or why it could not be opened.
  std::expected<FftwFunctions, std::string> fftw;
  fftw_plan plan = nullptr;

  FbankTables()
      : banks(kFeatureBins),
        fftw(core::system_library::open_table<FftwFunctions>(kFftwSoname, "libfftw3-double3",
                                                             {VX_FFTW_FUNCTIONS(VX_SYSTEM_FUNCTION_NAME)})) {
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      const double c = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                            static_cast<double>(kFrameLength - 1));
      window[i] = std::pow(c, 0.85);
    }
    const double low = fbank_mel(kFbankLowHz);
    const double high = fbank_mel(kFbankSampleRate / 2.0);
    // 80 overlapping triangles need 82 evenly spaced edge points, hence 81 steps. With these
    // constants a step is about 34.67 mel.
    const double delta = (high - low) / static_cast<double>(kFeatureBins + 1);
    const double bin_width = kFbankSampleRate / static_cast<double>(kFbankFft);
    for (std::size_t b = 0; b < kFeatureBins; ++b) {
      const double left = low + static_cast<double>(b) * delta;
      const double center = low + static_cast<double>(b + 1) * delta;
      const double right = low + static_cast<double>(b + 2) * delta;
      auto& weights = banks[b];
      weights.fill(0.0);
      for (std::size_t k = 0; k < kFbankFft / 2; ++k) {
        const double m = fbank_mel(bin_width * static_cast<double>(k));
        // Each weight rises from 0 at the left edge to 1 at the centre and falls back to 0 at the
        // right. For the first filter, from 31.75 to 101.09 mel, bin 1 (31.25 Hz, 49.22 mel)
        // weighs (49.22 - 31.75) / 34.67, about 0.50.
        if (m > left && m < right) weights[k] = m <= center ? (m - left) / (center - left) : (right - m) / (right - center);
      }
    }
    // The plan stays null in this case; log_mel_filter_bank() tests `fftw` before it looks at the
    // plan.
    if (!fftw) return;
    // Planning is the one FFTW call that is not thread-safe; it happens here, once. Executing the plan
    // on other (equally aligned) arrays is safe from any thread.
    double* in = fftw->fftw_alloc_real(kFbankFft);
    fftw_complex* out = fftw->fftw_alloc_complex(kFbankSpectrum);
    // These arrays serve only for planning; each later run passes its own to the execute call.
    plan = fftw->fftw_plan_dft_r2c_1d(static_cast<int>(kFbankFft), in, out, FFTW_ESTIMATE);
    fftw->fftw_free(in);
    fftw->fftw_free(out);
  }
};

const FbankTables& fbank_tables() {
  // A function-local static is initialised once even when threads arrive together. A failed
  // library open is kept as well and not retried.
  static const FbankTables tables;
  return tables;
}

// Buffers of FFTW's own allocator, given back to it.
struct FftwBufferDeleter {
  // The function comes from a library opened at run time, so the deleter carries its pointer.
  decltype(&::fftw_free) release;
  void operator()(void* p) const { release(p); }
};

}  // namespace

std::size_t feature_frame_count(std::size_t samples) {
  // One second, 16,000 samples, gives 1 + 15,600 / 160 = 98 frames; the integer division drops an
  // incomplete last frame. The test comes first because the unsigned subtraction would wrap for
  // short clips.
  return samples < kFrameLength ? 0 : 1 + (samples - kFrameLength) / kFrameShift;
}

core::Result<VoiceFeatures> log_mel_filter_bank(std::span<const float> samples) {
  if (samples.empty()) return core::fail("no samples to compute voice features from");
  const std::size_t frames = feature_frame_count(samples.size());
  if (frames == 0) return core::fail("too few samples for one voice-feature frame");
  const FbankTables& tables = fbank_tables();
  if (!tables.fftw) return core::fail("the filter bank's FFT is unavailable: " + tables.fftw.error());
  if (tables.plan == nullptr) return core::fail("the filter bank's FFT could not be planned");
  const FftwFunctions& fftw = *tables.fftw;
  // Buffers belong to the call, so concurrent calls share only the plan. They come from FFTW's
  // allocator to have the alignment the plan was made for.
  std::unique_ptr<double, FftwBufferDeleter> in(fftw.fftw_alloc_real(kFbankFft), {fftw.fftw_free});
  std::unique_ptr<fftw_complex, FftwBufferDeleter> out(fftw.fftw_alloc_complex(kFbankSpectrum), {fftw.fftw_free});
  if (!in || !out) return core::fail("no memory for the filter bank");
  VoiceFeatures result;
  result.frames = frames;
  result.values.resize(frames * kFeatureBins);
  std::array<double, kFbankSpectrum> power{};
  // Keeps the logarithm finite: a silent frame gives ln(2^-23), about -15.94, in each bin.
  const double floor = std::numeric_limits<float>::epsilon();
  for (std::size_t t = 0; t < frames; ++t) {
    double* x = in.get();
    const float* src = samples.data() + t * kFrameShift;
    double mean = 0.0;
    for (std::size_t i = 0; i < kFrameLength; ++i) mean += src[i];
    mean /= static_cast<double>(kFrameLength);
    for (std::size_t i = 0; i < kFrameLength; ++i) x[i] = static_cast<double>(src[i]) - mean;
    // Runs backwards so that x[i - 1] still holds its value from before pre-emphasis.
    for (std::size_t i = kFrameLength - 1; i > 0; --i) x[i] -= kFbankPreemphasis * x[i - 1];
    // The first sample has no predecessor and stands in for it, which leaves 0.03 of its value.
    x[0] -= kFbankPreemphasis * x[0];
    for (std::size_t i = 0; i < kFrameLength; ++i) x[i] *= tables.window[i];
    // Pads the 400 samples with 112 zeros. This is needed for each frame, because the buffer is
    // reused.
    for (std::size_t i = kFrameLength; i < kFbankFft; ++i) x[i] = 0.0;
    fftw.fftw_execute_dft_r2c(tables.plan, x, out.get());
    for (std::size_t k = 0; k < kFbankSpectrum; ++k) {
      const double re = out.get()[k][0];
      const double im = out.get()[k][1];
      power[k] = re * re + im * im;
    }
    float* row = result.values.data() + t * kFeatureBins;
    for (std::size_t b = 0; b < kFeatureBins; ++b) {
      double energy = 0.0;
      const auto& weights = tables.banks[b];
      for (std::size_t k = 0; k < kFbankSpectrum; ++k) energy += weights[k] * power[k];
      row[b] = static_cast<float>(std::log(std::max(energy, floor)));
    }
  }
  return result;
}

// Subtracting a bin's mean removes a constant offset, such as the one a change of volume adds to
// log energies above the floor. Bin values 1 and 3 over two frames become -1 and 1. A clip of a
// single frame comes out as all zeros.
core::Result<VoiceFeatures> voice_features(std::span<const float> samples) {
  auto features = log_mel_filter_bank(samples);
  if (!features) return features;
  const std::size_t frames = features->frames;
  for (std::size_t b = 0; b < kFeatureBins; ++b) {
    double sum = 0.0;
    for (std::size_t t = 0; t < frames; ++t) sum += features->values[t * kFeatureBins + b];
    const float mean = static_cast<float>(sum / static_cast<double>(frames));
    for (std::size_t t = 0; t < frames; ++t) features->values[t * kFeatureBins + b] -= mean;
  }
  return features;
}

}  // namespace vorbellix::stt::local::fbank

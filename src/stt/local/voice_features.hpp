#pragma once
// Voice features of the voice-embedding models: the Kaldi log-mel filter bank (80 bins, 16 kHz, 25 ms
// frames every 10 ms, DC offset removed, pre-emphasis 0.97, Povey window, 512-point FFT, power
// spectrum, triangular mel filters from 20 Hz to the Nyquist frequency, natural log, no dither, edges
// snipped), with each bin's mean over the clip's frames subtracted.
#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::stt::local::fbank {

inline constexpr std::size_t kFeatureBins = 80;
inline constexpr std::size_t kFrameLength = 400;  // 25 ms
inline constexpr std::size_t kFrameShift = 160;   // 10 ms
// The FFT's library, opened when the first features are computed.
inline constexpr const char* kFftwSoname = "libfftw3.so.3";

struct VoiceFeatures {
  std::size_t frames = 0;
  std::vector<float> values;  // frames × 80, one frame after another
};

// Frames a clip of `samples` samples gives: 1 + (n − 400) / 160 from 400 samples on, else 0.
std::size_t feature_frame_count(std::size_t samples);

// The log-mel energies of every frame, without the mean subtraction. Fails for a clip without frames,
// and with the library's name and the package to install when the FFT's library cannot be opened.
[[nodiscard]] core::Result<VoiceFeatures> log_mel_filter_bank(std::span<const float> samples);

// The filter bank with every bin's mean over the frames subtracted: what both embedding models take.
[[nodiscard]] core::Result<VoiceFeatures> voice_features(std::span<const float> samples);

}  // namespace vorbellix::stt::local::fbank

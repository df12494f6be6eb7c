/*
 * Gives the recorder tests input whose result can be worked out by hand. Tones and silence are
 * joined with append and fed to a writer whose voice model judges plain loudness, so the places
 * where speech starts and stops follow from arithmetic. read_pcm and rms then measure what came
 * out. Samples are floats, nominally from -1 to 1, until they reach a file.
 */
#pragma once
// Audio for the recorder tests: a loudness voice model (a frame is speech when it is loud enough), tones,
// espeak-ng speech, and .pcm files read back.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio/voice_detector.hpp"
#include "fakes/private_pulse.hpp"

namespace vorbellix::meeting::testing {

class LoudnessModel final : public audio::VoiceModel {
 public:
  // Compares the frame's RMS with 0.02: a tone of amplitude 0.3 has about 0.21 and is speech,
  // silence has 0 and is not. An empty frame divides zero by zero, and the comparison with NaN
  // gives 0.
  float probability(std::span<const float> frame) override {
    double sum = 0;
    for (float s : frame) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(frame.size())) > 0.02 ? 1.0f : 0.0f;
  }
};

inline audio::VoiceModelFactory loudness_model() {
  return [] { return std::make_unique<LoudnessModel>(); };
}

// The length is rounded down to whole samples: 350 ms at 16000 Hz is 5600.
inline std::vector<float> tone(std::uint32_t rate, std::int64_t ms, float amplitude = 0.5f, float hz = 440.0f) {
  std::vector<float> out(static_cast<std::size_t>(rate * ms / 1000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

inline std::vector<float> silence(std::uint32_t rate, std::int64_t ms) {
  return std::vector<float>(static_cast<std::size_t>(rate * ms / 1000), 0.0f);
}

inline void append(std::vector<float>& to, const std::vector<float>& more) { to.insert(to.end(), more.begin(), more.end()); }

// espeak-ng's words as mono floats at its own rate (22,050 Hz); empty when espeak-ng cannot run.
inline std::vector<float> spoken(const std::filesystem::path& dir, const std::string& words, int* rate_out = nullptr) {
  const auto wav = dir / "spoken.wav";
  if (vorbellix::testing::run_tool({"espeak-ng", "-w", wav.string(), words}, dir / "espeak.log") != 0) return {};
  SF_INFO info{};
  SNDFILE* sf = sf_open(wav.c_str(), SFM_READ, &info);
  if (!sf) return {};
  // sf_readf_float counts frames but writes one float per channel, so the buffer needs frames
  // times channels.
  std::vector<float> out(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(sf, out.data(), info.frames);
  sf_close(sf);
  if (rate_out) *rate_out = info.samplerate;
  return out;
}

inline std::vector<std::int16_t> read_pcm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd last byte is dropped, and a file that cannot be opened gives an empty result.
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Low byte first. Going through uint8_t prevents sign extension: FF 3F becomes 0x3FFF, or
    // 16383.
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) | (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

inline double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

}  // namespace vorbellix::meeting::testing

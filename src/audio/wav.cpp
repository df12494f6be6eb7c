#include "audio/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vorbellix::audio {

namespace {

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const float clamped = std::fmax(-1.0f, std::fmin(1.0f, x));
  const long v = std::lround(static_cast<double>(clamped) * 32767.0);
  return static_cast<std::int16_t>(std::max(-32768L, std::min(32767L, v)));
}

}  // namespace

std::expected<std::string, std::string> wav_bytes(std::span<const float> samples, std::uint32_t sample_rate) {
  constexpr std::size_t kHeader = 44;
  if (samples.size() > (std::numeric_limits<std::uint32_t>::max() - 36) / 2)
    return std::unexpected(fmt::format("could not write audio: {} samples do not fit in one WAV file", samples.size()));
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out(kHeader + data_size, '\0');
  std::memcpy(out.data(), "RIFF", 4);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);
  put_u16(out, 22, 1);
  put_u32(out, 24, sample_rate);
  put_u32(out, 28, sample_rate * 2);
  put_u16(out, 32, 2);
  put_u16(out, 34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  std::size_t at = kHeader;
  for (float x : samples) {
    put_u16(out, at, static_cast<std::uint16_t>(to_pcm16(x)));
    at += 2;
  }
  put_u32(out, 4, 36 + data_size);
  put_u32(out, 40, data_size);
  return out;
}

}  // namespace vorbellix::audio

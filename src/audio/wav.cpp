/*
 * Builds a whole WAV file in one buffer. The length is checked first, then the fixed header fields
 * are written, the samples appended and the two size fields filled in last. Bytes are split off by
 * shifting, low byte first, so the result does not depend on the host's byte order.
 */
#include "audio/wav.hpp"

#include <algorithm>
#include <cmath>

namespace vorbellix::audio {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

core::Result<std::vector<std::uint8_t>> wav_bytes(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::uint64_t data_size = 2 * static_cast<std::uint64_t>(samples.size());
  // The size fields are 32 bits wide; a longer recording cannot be written as one WAV file.
  if (data_size > 0xFFFFFFFFull - 36) return core::fail("could not finish the WAV: the audio is too long for a WAV file");
  // Sized, not just reserved, because the header writers index into existing bytes.
  std::vector<std::uint8_t> out(kWavHeaderBytes);
  out.reserve(kWavHeaderBytes + data_size);
  const auto tag = [&](std::size_t at, const char (&t)[5]) { std::copy(t, t + 4, out.begin() + static_cast<std::ptrdiff_t>(at)); };
  tag(0, "RIFF");
  tag(8, "WAVE");
  tag(12, "fmt ");
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);
  put_u16(out, 22, 1);
  put_u32(out, 24, sample_rate);
  // Bytes per second at two bytes a sample: 16000 gives 32000.
  put_u32(out, 28, sample_rate * 2);
  put_u16(out, 32, 2);
  put_u16(out, 34, 16);
  tag(36, "data");

  for (float x : samples) {
    const float clamped = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
    // For example, 0.5 scales to 16383.5 and becomes 16384, while -1 becomes -32767.
    const long v = std::clamp(std::lround(clamped * 32767.0f), -32768L, 32767L);
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  // The RIFF size leaves out its own tag and size field, 44 - 8 = 36, so 100 samples give 236.
  put_u32(out, 4, static_cast<std::uint32_t>(36 + data_size));
  put_u32(out, 40, static_cast<std::uint32_t>(data_size));
  return out;
}

}  // namespace vorbellix::audio

/*
 * Checks the bytes that wav_bytes makes from float samples: a 44-byte header, then 16-bit mono
 * PCM. The tests read fields back at fixed offsets through two little-endian helpers, so a field
 * that moves or changes width shows up as a wrong number.
 */
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vorbellix::audio {
namespace {

// The top byte is widened before the shift, since a byte promoted to int could overflow at 24
// bits. The caller must ensure that at + 3 is in range.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::int16_t s16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

TEST(WavBytes, Header) {
  struct Row {
    const char* name;
    std::size_t samples;
    std::uint32_t rate;
    std::uint32_t riff;
    std::uint32_t data;
    std::uint32_t byte_rate;
  };
  // Data is 2 bytes per sample and the RIFF size adds 36: 16000 samples give 32000 and 32036.
  const Row rows[] = {{"no samples", 0, 16000, 36, 0, 32000}, {"one second at 16 kHz", 16000, 16000, 32036, 32000, 32000},
                      {"44.1 kHz", 3, 44100, 42, 6, 88200}};
  for (const auto& row : rows) {
    auto wav = wav_bytes(std::vector<float>(row.samples, 0.0f), row.rate);
    ASSERT_TRUE(wav) << row.name;
    ASSERT_EQ(wav->size(), 44 + row.data) << row.name;
    EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF") << row.name;
    EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 16), "WAVEfmt ") << row.name;
    EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data") << row.name;
    EXPECT_EQ(u32_at(*wav, 4), row.riff) << row.name;
    EXPECT_EQ(u32_at(*wav, 16), 16u) << row.name;
    // Two 16-bit fields are read as one number, the first in the low half.
    EXPECT_EQ(u32_at(*wav, 20), 1u | (1u << 16)) << "PCM, one channel: " << row.name;
    EXPECT_EQ(u32_at(*wav, 24), row.rate) << row.name;
    EXPECT_EQ(u32_at(*wav, 28), row.byte_rate) << row.name;
    EXPECT_EQ(u32_at(*wav, 32), 2u | (16u << 16)) << "block align, bits: " << row.name;
    EXPECT_EQ(u32_at(*wav, 40), row.data) << row.name;
  }
}

TEST(WavBytes, Samples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in{1.0f, -1.0f, 0.5f, 2.0f, -3.0f, nan, 0.0f, 1.5f / 32767.0f};
  // Scaling is by 32767 with rounding: 0.5 gives 16383.5, stored as 16384. Out-of-range input is
  // clamped, to -32767 at the bottom, and NaN becomes 0.
  const std::vector<std::int16_t> expected{32767, -32767, 16384, 32767, -32767, 0, 0, 2};
  auto wav = wav_bytes(in, 16000);
  ASSERT_TRUE(wav);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(s16_at(*wav, 44 + 2 * i), expected[i]) << i;
}

}  // namespace
}  // namespace vorbellix::audio

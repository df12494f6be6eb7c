#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vorbellix::audio {
namespace {

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::int16_t s16_at(const std::string& b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(WavBytes, Header) {
  struct Row {
    const char* name;
    std::size_t samples;
    std::uint32_t rate;
    std::uint32_t data, riff, byte_rate;
  };
  const std::vector<Row> rows = {
      {"no samples", 0, 16000, 0, 36, 32000},
      {"one second at 16 kHz", 16000, 16000, 32000, 32036, 32000},
      {"48 kHz", 10, 48000, 20, 56, 96000},
  };
  for (const auto& row : rows) {
    std::vector<float> samples(row.samples, 0.0f);
    auto wav = wav_bytes(samples, row.rate);
    ASSERT_TRUE(wav) << row.name;
    ASSERT_EQ(wav->size(), 44 + row.data) << row.name;
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(*wav, 4), row.riff) << row.name;
    EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(*wav, 16), 16u);
    EXPECT_EQ(u32_at(*wav, 20), 0x00010001u);  // PCM, one channel
    EXPECT_EQ(u32_at(*wav, 24), row.rate);
    EXPECT_EQ(u32_at(*wav, 28), row.byte_rate) << row.name;
    EXPECT_EQ(u32_at(*wav, 32), 0x00100002u);  // block align 2, 16 bits
    EXPECT_EQ(wav->substr(36, 4), "data");
    EXPECT_EQ(u32_at(*wav, 40), row.data) << row.name;
  }
}

TEST(WavBytes, SampleValues) {
  struct Row {
    float in;
    std::int16_t out;
  };
  const std::vector<Row> rows = {{1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16384}, {2.0f, 32767},
                                 {-3.0f, -32767}, {0.0f, 0},      {std::nanf(""), 0},
                                 {std::numeric_limits<float>::infinity(), 32767}};
  std::vector<float> in;
  for (const auto& r : rows) in.push_back(r.in);
  auto wav = wav_bytes(in, 16000);
  ASSERT_TRUE(wav);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(s16_at(*wav, 44 + 2 * i), rows[i].out) << rows[i].in;
}

}  // namespace
}  // namespace vorbellix::audio

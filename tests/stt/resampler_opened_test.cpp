// The resampler's library (libsoxr, with the OpenMP runtime it brings) is opened by the first
// conversion, not at start. The case runs in a process of its own (tests/CMakeLists.txt), in this test
// program because the audio tests load FFmpeg, whose libswresample records libsoxr.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/resample.hpp"

namespace vorbellix::stt {
namespace {

bool resampler_library_loaded() {
  void* handle = ::dlopen(audio::kSoxrSoname, RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

TEST(ResamplerLibrary, TheFirstConversionOpensIt) {
  ASSERT_FALSE(resampler_library_loaded()) << "the test program loads libsoxr at start";
  EXPECT_EQ(audio::resample_to_16k(std::vector<float>(480, 0.25f), 16000)->size(), 480u) << "a copy needs no resampler";
  EXPECT_FALSE(resampler_library_loaded());
  std::vector<float> tone(4800);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  auto converted = audio::resample_to_16k(tone, 48000);
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(converted->size(), 1600u);
  EXPECT_TRUE(resampler_library_loaded());
}

}  // namespace
}  // namespace vorbellix::stt

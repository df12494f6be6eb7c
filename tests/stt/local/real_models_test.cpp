// Runs the local engines on real model files when VX_REAL_MODELS_DIR names a folder of them (skipped
// otherwise): Whisper model files ("*.bin", or "*.gguf" whose name starts with "ggml") and Parakeet ONNX
// folders (any sub-folder holding "vocab.txt") found directly in that folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "fixtures/generated.hpp"
#include "fixtures/models.hpp"
#include "stt/internal/local/parakeet.hpp"
#include "stt/local/whisper.hpp"

namespace vorbellix::stt::local {
namespace {

namespace fs = std::filesystem;
namespace fx = tests::fixtures;

fs::path real_models() { return fx::env_path("VX_REAL_MODELS_DIR"); }

AudioClip speech() {
  AudioClip clip;
  clip.samples = fx::speech_samples("real-speech", "The quick brown fox jumps over the lazy dog.");
  clip.duration_ms = static_cast<std::uint32_t>(clip.samples.size() / 16);
  return clip;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(RealModels, EveryModelInTheFolderHearsTheFox) {
  const fs::path dir = real_models();
  if (dir.empty()) GTEST_SKIP() << "set VX_REAL_MODELS_DIR to a folder of real model files to run this";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int ran = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path p = entry.path();
    const std::string name = p.filename().string();
    std::shared_ptr<LocalEngine> engine;
    if (entry.is_regular_file() && (p.extension() == ".bin" || (p.extension() == ".gguf" && name.starts_with("ggml")))) {
      engine = whisper::new_engine(p);
    } else if (entry.is_directory() && fs::exists(p / "vocab.txt")) {
      engine = parakeet::new_engine(p);
    } else {
      continue;
    }
    SCOPED_TRACE(p.string());
    TranscribeOptions options;
    options.language = "en";
    if (engine->family() == Family::Parakeet) options.language.reset();
    auto t = engine->transcribe(speech(), options);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_NE(lower(t->text).find("fox"), std::string::npos) << t->text;
    ++ran;
  }
  EXPECT_GT(ran, 0) << "no model found in " << dir;
}

}  // namespace
}  // namespace vorbellix::stt::local

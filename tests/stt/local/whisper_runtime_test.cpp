#include "stt/local/whisper_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/generated.hpp"
#include "fixtures/models.hpp"

namespace vorbellix::stt::local::whisper_runtime {
namespace {

namespace fx = tests::fixtures;
namespace fs = std::filesystem;

class WhisperRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VX_HAVE_LOCAL_INFERENCE
    GTEST_SKIP() << "built without the local inference stack";
#endif
    silence_log();
  }

  static std::shared_ptr<Model> tiny_model() { return fx::load_generated<Model>(fx::whisper_model()); }

  static std::vector<float> speech() {
    return fx::speech_samples("whisper-speech", "The quick brown fox jumps over the lazy dog. It is a sunny day.");
  }
};

TEST_F(WhisperRuntime, GeneratedModelHasTheMultilingualVocabulary) {
  auto model = tiny_model();
  ASSERT_TRUE(model);
  const ModelShape shape = model->shape();
  EXPECT_EQ(shape.n_vocab, 51865);
  EXPECT_TRUE(shape.multilingual);
  EXPECT_EQ(shape.n_audio_layer, 1);
  auto tokens = model->tokenize("the cat");
  ASSERT_TRUE(tokens) << tokens.error().text;
  EXPECT_FALSE(tokens->empty());
}

TEST_F(WhisperRuntime, DecodesSpeechWithTheGeneratedModel) {
  auto model = tiny_model();
  ASSERT_TRUE(model);
  const std::vector<float> samples = speech();
  ASSERT_GT(samples.size(), 16000u) << "espeak-ng made less than a second of speech";

  struct Row {
    const char* name;
    RunOptions options;
  };
  const auto options = [](auto&& set) {
    RunOptions o;
    o.threads = 2;
    set(o);
    return o;
  };
  const Row rows[] = {
      {"language given", options([](RunOptions& o) { o.language = "en"; })},
      {"language detected", options([](RunOptions&) {})},
      {"prompt and temperature", options([](RunOptions& o) {
         o.language = "de";
         o.initial_prompt = "Vorbellix, Whisper.";
         o.temperature = 0.2f;
         o.condition_on_previous = false;
       })},
      {"translate", options([](RunOptions& o) {
         o.language = "fr";
         o.translate = true;
       })},
  };
  auto session = Session::open(model);
  ASSERT_TRUE(session) << session.error().text;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decode = (*session)->run(samples, row.options);
    ASSERT_TRUE(decode) << decode.error().text;
    std::string joined;
    for (const Segment& s : decode->segments) {
      joined += s.text;
      EXPECT_LE(s.start_ms, s.end_ms);
    }
    EXPECT_EQ(decode->text, joined);
    ASSERT_TRUE(decode->language.has_value());
    if (row.options.language) {
      EXPECT_EQ(*decode->language, *row.options.language);
    }
  }
}

TEST_F(WhisperRuntime, RefusesWhatItCannotUse) {
  const fs::path dir = fx::generated_dir();
  fs::create_directories(dir);
  const fs::path junk = dir / "whisper-junk.bin";
  std::ofstream(junk, std::ios::binary) << "this is not a whisper model";

  struct Row {
    const char* name;
    fs::path path;
    const char* expected;
  };
  const Row rows[] = {
      {"missing file", dir / "no-such-model.bin", "no such model file"},
      {"folder", dir, "no such model file"},
      {"not a model", junk, "whisper.cpp could not read the model"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto model = Model::load(row.path);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().text, "load " + row.path.string() + ": " + row.expected);
  }

  auto model = tiny_model();
  ASSERT_TRUE(model);
  auto session = Session::open(model);
  ASSERT_TRUE(session);
  const std::vector<float> second(16000, 0.0f);
  RunOptions unknown;
  unknown.language = "xx";
  auto decode = (*session)->run(second, unknown);
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error().text, "run: unknown language code \"xx\"");
}

}  // namespace
}  // namespace vorbellix::stt::local::whisper_runtime

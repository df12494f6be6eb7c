/*
 * Takes the runtime layer over whisper.cpp through its whole path: load a model file, open a
 * session on it, decode samples with a set of options. The decoding tests use a small generated
 * model, so they check the shape of a result, such as joined text and ordered times, and not which
 * words came out. The refusal tests write unusable files into the generated folder, load them and
 * compare the error text.
 */
#include "stt/local/whisper_runtime.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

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
  // whisper.cpp calls a model multilingual from 51865 vocabulary entries up, and its English-only
  // models have one fewer, so the count has to be exact.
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
  // One thread: whisper.cpp's threads spin at every step's barrier, so with more threads than free cores
  // (CI's two, shared with another test) each step waits out the scheduler, a decode 190 s instead of 6 s.
  const auto options = [](auto&& set) {
    RunOptions o;
    o.threads = 1;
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
  // One session serves all the rows, so each decode after the first also shows that a used session
  // takes new options, such as going from a given language to detection.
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
    // The full text is the segments joined with nothing between them, so any spaces belong to the
    // segments themselves.
    EXPECT_EQ(decode->text, joined);
    ASSERT_TRUE(decode->language.has_value());
    // A given language must come back unchanged. In the detection row the generated model may name
    // any language, so only its presence is checked.
    if (row.options.language) {
      EXPECT_EQ(*decode->language, *row.options.language);
    }
  }
}

// Damaged copies of the generated model: each number the loader divides or allocates by, set to
// what a broken or hostile file carries. Each is refused by name before whisper.cpp reads a byte.
TEST_F(WhisperRuntime, ADamagedHeaderIsRefusedBeforeTheModelIsRead) {
  const auto good = fx::whisper_model();
  ASSERT_TRUE(good) << good.error().text;
  std::string bytes;
  {
    std::ifstream in(*good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Offset of the i-th four-byte header number, counted from 0 after the four bytes that open the
  // file: hparam_at(3) is 4 + 12 = 16.
  const auto hparam_at = [](int i) { return std::size_t{4} + 4 * static_cast<std::size_t>(i); };
  // Skips the opening 4 bytes, eleven header numbers, 8 more bytes and an 80 by 201 table of
  // four-byte values: 4 + 44 + 8 + 64320 = 64376, where the vocabulary's length is stored.
  constexpr std::size_t kVocabCount = 4 + 11 * 4 + 8 + 80 * 201 * 4;
  struct Row {
    const char* name;
    std::size_t at;  // where an i32 is written; npos: the file is cut there instead
    std::int32_t value;
    std::size_t cut;
    const char* expected;
  };
  constexpr auto npos = std::string::npos;
  // Three heads fail because 64 divided by 3 leaves 1. The tensor count is 15 for each of the
  // million audio layers plus 35 for the rest. The header's vocabulary and context sizes are
  // caught by comparing them with the shapes the tensors themselves declare.
  const Row rows[] = {
      {"no audio heads", hparam_at(3), 0, npos, "n_audio_head is 0"},
      {"no text heads", hparam_at(7), 0, npos, "n_text_head is 0"},
      {"heads that do not divide the state", hparam_at(3), 3, npos, "n_audio_state 64 is not a multiple of n_audio_head 3"},
      {"a huge layer count", hparam_at(4), 1'000'000, npos, "1000000 audio and 1 text layers need 15000035 tensors"},
      {"a negative layer count", hparam_at(8), -2, npos, "n_text_layer is -2"},
      {"a weight type ggml does not have", hparam_at(10), 5, npos, "ftype 5 is not a weight type"},
      {"the weight type ggml refuses", hparam_at(10), 4, npos, "ftype 4 is not a weight type"},
      {"a huge vocabulary in the header", hparam_at(0), 2'000'000'000, npos,
       "decoder.token_embedding.weight is [64, 51865], its header says [64, 2000000000]"},
      {"a huge vocabulary list", kVocabCount, 0x7fffffff, npos, "a vocabulary of 2147483647 entries does not fit the file"},
      {"a huge context", hparam_at(1), 1'000'000, npos, "encoder.positional_embedding is [64, 1500], its header says [64, 1000000]"},
      {"a file cut inside its weights", 0, 0, bytes.size() / 2, "runs past the end of the file"},
      {"a file cut inside its vocabulary", 0, 0, kVocabCount + 300000, "runs past the end of the file"},
  };
  const fs::path damaged = fx::generated_dir() / "whisper-damaged.bin";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string copy = bytes;
    if (row.cut != npos) {
      copy.resize(row.cut);
    } else {
      std::memcpy(copy.data() + row.at, &row.value, sizeof row.value);
    }
    {
      // The inner block closes the stream, so all bytes are written out before the load. Every row
      // reuses this file name, and without truncation a short copy would keep the tail of a longer
      // one.
      std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
      out << copy;
    }
    auto model = Model::load(damaged);
    ASSERT_FALSE(model);
    const std::string prefix = "load " + damaged.string() + ": the model file is damaged: ";
    // The fixed prefix shows that the damage check refused the file; a file whisper.cpp itself
    // fails to read gets another text, as the next test shows.
    EXPECT_EQ(model.error().text.substr(0, prefix.size()), prefix);
    EXPECT_NE(model.error().text.find(row.expected), std::string::npos) << model.error().text;
  }
  fs::remove(damaged);
  // The undamaged file still loads, so the refusals above come from the damage and not from the
  // model.
  EXPECT_TRUE(Model::load(*good));
}

TEST_F(WhisperRuntime, RefusesWhatItCannotUse) {
  const fs::path dir = fx::generated_dir();
  fs::create_directories(dir);
  const fs::path junk = dir / "whisper-junk.bin";
  // The stream is a temporary that closes at the end of this statement, so the text is in the file
  // before it is loaded.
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

/*
 * Tests the Qwen engine, which cuts long audio into pieces, decodes them in turn and joins the
 * texts. The helpers for cutting and joining are checked directly; the engine tests run against a
 * scripted GGUF backend that records the samples and parameters of each run, so piece counts,
 * shared settings and early stops can be seen. Engines built without that backend show the names,
 * the file check and the refusal of this build.
 */
#include "stt/internal/local/qwen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "fakes/scripted_gguf_backend.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::stt::local {
namespace {

namespace fs = std::filesystem;
using qwen::Piece;

AudioClip audio_clip(std::vector<float> samples) {
  AudioClip clip;
  clip.duration_ms = static_cast<std::uint32_t>(samples.size() / 16);
  clip.samples = std::move(samples);
  return clip;
}

TEST(QwenPieces, CutsAtTheQuietestWindowOfTheLastFourSeconds) {
  // Loud everywhere but one quiet 100 ms window starting at `quiet`.
  const auto loud_with_quiet = [](std::size_t n, std::size_t quiet) {
    std::vector<float> s(n, 0.5f);
    // The second bound keeps the silent window inside the clip when it starts close to the end.
    for (std::size_t i = quiet; i < quiet + 1600 && i < n; ++i) s[i] = 0.0f;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<Piece> pieces;
  };
  // Samples are at 16 kHz, so 28 s is 448,000 and the search starts at 24 s, or 384,000. The cut
  // falls in the middle of the chosen 1,600-sample window: quiet from 420,000 gives 420,800. In
  // silence all windows tie and the earliest wins, so the first cut is 384,800, and the second is
  // 384,800 + 384,800 = 769,600. The remaining 190,400 samples fit into one piece.
  const std::vector<Case> cases = {
      {"empty clip", {}, {{0, 0}}},
      {"28 s is one piece", std::vector<float>(448'000, 0.5f), {{0, 448'000}}},
      {"one sample more is cut in the last 4 s", loud_with_quiet(448'001, 420'000), {{0, 420'800}, {420'800, 448'001}}},
      {"60 s of silence: the earliest windows win", std::vector<float>(960'000, 0.0f),
       {{0, 384'800}, {384'800, 769'600}, {769'600, 960'000}}},
      {"a quiet window before 24 s is not looked at", loud_with_quiet(500'000, 100'000),
       {{0, 384'800}, {384'800, 500'000}}},
      {"the last window ends at 28 s", loud_with_quiet(500'000, 446'400), {{0, 447'200}, {447'200, 500'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qwen::split_pieces(c.samples), c.pieces);
  }
}

TEST(QwenPieces, JoinsTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::optional<std::string> language;
    std::string joined;
  };
  // Each text is trimmed first and dropped if nothing remains, so blank pieces leave no double
  // spaces. The separator depends on an exact match of the language tag, which is why "zh-TW" gets
  // a space.
  const std::vector<Case> cases = {
      {"ordinary language: one space", {" Hello there. ", "How are you?"}, "en", "Hello there. How are you?"},
      {"no language: one space", {"a", "b"}, std::nullopt, "a b"},
      {"Japanese: nothing between", {"こんにちは。", " 元気？"}, "ja", "こんにちは。元気？"},
      {"Chinese: nothing between", {"你好", "世界"}, "zh", "你好世界"},
      {"Cantonese: nothing between", {"你好", "世界"}, "yue", "你好世界"},
      {"a region-qualified tag is not exact: a space", {"你好", "世界"}, "zh-TW", "你好 世界"},
      {"empty texts are left out", {"", "  ", "one", "\n", "two"}, "en", "one two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qwen::join_pieces(c.texts, c.language), c.joined);
  }
}

class Qwen : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = home_.root() / "qwen3-asr-0.6b.gguf";
    testing::write_text(file_, "gguf");
    backend_ = std::make_shared<testing::ScriptedGgufBackend>();
  }
  testing::TempHome home_;
  fs::path file_;
  std::shared_ptr<testing::ScriptedGgufBackend> backend_;
};

TEST_F(Qwen, NamesAndCapabilities) {
  QwenEngine engine(file_);
  EXPECT_EQ(engine.id(), "local.qwen");
  EXPECT_EQ(engine.name(), "Qwen3-ASR (qwen3-asr-0.6b)");
  // The root path has no file name to take a label from, so the engine falls back to a fixed one.
  EXPECT_EQ(QwenEngine("/").label(), "qwen3-asr");
  const auto caps = engine.capabilities();
  EXPECT_EQ(caps.max_audio_seconds, 600u);
  EXPECT_TRUE(caps.runs_locally && caps.accepts_language && caps.accepts_vocabulary);
  EXPECT_FALSE(caps.supports_translation || caps.reports_confidence || caps.requires_api_key);
  EXPECT_TRUE(engine.check());
  EXPECT_EQ(QwenEngine(home_.root() / "none.gguf").check().error().message(), "model none is not downloaded");
}

TEST_F(Qwen, DecodesPiecesWithOneSetOfParametersAndJoinsThem) {
  backend_->script = [](std::size_t n, std::span<const float>) -> RunOutcome {
    // The first run reports no language and the second "en", so the engine has to look past the
    // first piece to find a detection.
    return RawRun{n == 0 ? "  first part." : "second part ", {}, n == 1 ? std::optional<std::string>("en") : std::nullopt};
  };
  QwenEngine engine(file_, backend_);
  TranscribeOptions options;
  // The blank word must be dropped and the padded one trimmed before they reach the backend.
  options.vocabulary = {"  ", " Kubernetes ", "Figma"};
  options.language = "de";
  // One sample over 28 s is the shortest clip that is cut in two.
  auto t = engine.transcribe(audio_clip(std::vector<float>(448'001, 0.1f)), options);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->text, "first part. second part");
  EXPECT_EQ(t->language, "en") << "the first detected language wins over the hint";
  EXPECT_EQ(t->provider, "local.qwen");
  EXPECT_EQ(t->model, "qwen3-asr-0.6b");
  EXPECT_TRUE(t->unhinted_terms.empty());
  EXPECT_EQ(t->confidence, std::nullopt);
  ASSERT_EQ(backend_->samples.size(), 2u);
  // The lengths add up to the whole clip, so the cut neither loses nor repeats a sample.
  EXPECT_EQ(backend_->samples[0] + backend_->samples[1], 448'001u);
  for (const auto& p : backend_->params) {
    EXPECT_EQ(p.vocabulary, (std::vector<std::string>{"Kubernetes", "Figma"}));
    EXPECT_EQ(p.language, "de");
    EXPECT_EQ(p.timestamp_mode, 0);
    EXPECT_FALSE(p.translate);
  }
}

TEST_F(Qwen, TheHintStandsInForAMissingDetection) {
  QwenEngine engine(file_, backend_);
  TranscribeOptions options;
  options.language = "ja";
  backend_->script = [](std::size_t n, std::span<const float>) -> RunOutcome {
    return RawRun{n == 0 ? "今日は" : "晴れ", {}, std::nullopt};
  };
  // 500,000 samples again make two pieces. The hint also steers the joining: as Japanese, the
  // texts meet without a space.
  auto t = engine.transcribe(audio_clip(std::vector<float>(500'000, 0.1f)), options);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->language, "ja");
  EXPECT_EQ(t->text, "今日は晴れ");
}

TEST_F(Qwen, Failures) {
  TranscribeOptions translate;
  translate.translate = true;
  struct Case {
    const char* name;
    AudioClip clip;
    TranscribeOptions options;
    std::function<void(testing::ScriptedGgufBackend&)> set;
    std::string message;
    // How many pieces the backend should have run before the error; 0 means the request failed
    // before any decoding.
    int runs;
  };
  AudioClip wrong_rate;
  wrong_rate.sample_rate = 44100;
  AudioClip too_long;
  too_long.duration_ms = 601'000;
  // The 900,000 samples of equal loudness are cut at 384,800 and 769,600. The second piece fails,
  // so two runs are recorded and the third piece is not tried. An early stop is an error here even
  // with partial text, where the Parakeet engine keeps it.
  const std::vector<Case> cases = {
      {"a 44.1 kHz clip", wrong_rate, {}, {}, "provider error: expected 16000 Hz audio, got 44100", 0},
      {"601 s", too_long, {}, {}, "audio too long: 601s exceeds provider limit 600s", 0},
      {"translation fails before the session opens", audio_clip({}), translate, {},
       "provider error: Qwen3-ASR cannot translate to English — Whisper can, and is the provider to switch to", 0},
      {"the second of three pieces fails", audio_clip(std::vector<float>(900'000, 0.1f)), {},
       [](testing::ScriptedGgufBackend& b) {
         b.script = [](std::size_t n, std::span<const float>) -> RunOutcome {
           if (n == 1) return std::unexpected(RunFailure{"decode error", std::nullopt});
           return RawRun{"fine", {}, {}};
         };
       },
       "provider error: qwen3-asr failed: decode error", 2},
      {"a piece that stopped early is a failure too", audio_clip({}), {},
       [](testing::ScriptedGgufBackend& b) {
         b.answer = std::unexpected(RunFailure{std::string(kOutputTruncated), RawRun{"partial", {}, {}}});
       },
       "provider error: qwen3-asr failed: " + std::string(kOutputTruncated), 1},
      {"the model cannot be loaded", audio_clip({}), {}, [](testing::ScriptedGgufBackend& b) { b.fail_load = true; },
       "provider error: could not load qwen3-asr-0.6b: load QWEN: bad magic", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<testing::ScriptedGgufBackend>();
    // Rows without a setup leave the function empty, and calling an empty std::function would
    // throw.
    if (c.set) c.set(*backend);
    QwenEngine engine(file_, backend);
    auto r = engine.transcribe(c.clip, c.options);
    ASSERT_FALSE(r);
    std::string expected = c.message;
    // The row holds a four-letter marker where the model's path belongs; it is swapped for the
    // path of this test's temporary file.
    if (auto at = expected.find("QWEN"); at != std::string::npos) expected.replace(at, 4, file_.string());
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(backend->samples.size(), static_cast<std::size_t>(c.runs));
    // The last check applies to translation alone: an empty slot shows that the refusal came
    // before the model was loaded.
    if (!c.options.translate) continue;
    EXPECT_EQ(engine.probe(), SlotState::Empty) << "no session was opened";
  }
}

TEST_F(Qwen, ThisBuildRefusesQwenModelsWithAClearError) {
  // The fixture's file exists, so the error comes from the absent backend and not from a missing
  // model.
  QwenEngine engine(file_);
  auto r = engine.transcribe(audio_clip({}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "provider error: could not load qwen3-asr-0.6b: Qwen3-ASR models are not supported by this build");
}

TEST_F(Qwen, LoadsOnceAndReloadsAfterAnUnload) {
  QwenEngine engine(file_, backend_);
  // The capture has to start before the first transcription, since that is the call that loads the
  // model and logs it.
  core::log::Capture cap;
  ASSERT_TRUE(engine.transcribe(audio_clip({}), {}));
  ASSERT_TRUE(engine.transcribe(audio_clip({}), {}));
  EXPECT_EQ(backend_->loads, 1);
  bool logged = false;
  for (const auto& rec : cap.of("vorbellix_lib::stt::local")) logged |= rec.message.starts_with("qwen3-asr-0.6b loaded in ");
  EXPECT_TRUE(logged);
  engine.unload();
  EXPECT_EQ(engine.probe(), SlotState::Empty);
  ASSERT_TRUE(engine.transcribe(audio_clip({}), {}));
  // The backend counts over the engine's whole life: one load for the first two transcriptions and
  // one after the unload.
  EXPECT_EQ(backend_->loads, 2);
}

}  // namespace
}  // namespace vorbellix::stt::local

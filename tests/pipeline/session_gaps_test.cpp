/*
 * Checks how speech that Whisper's segments skip is found, decoded again and spliced into the
 * transcript. The first two tests feed tables to plain helpers: uncovered_gaps finds voiced time
 * that no segment covers, and gap_is_new rejects text that repeats the neighbouring words. The
 * later ones drive recheck_whisper_gaps and then a full AutoRouter session through scripted
 * engines, so the text, language or failure of a decode is known in advance. Times are in
 * milliseconds and audio holds 16 samples per millisecond, which is why sample counts are written
 * as ms * 16.
 */
#include "pipeline/internal/session_gaps.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fake_engine.hpp"
#include "pipeline/internal/auto_route.hpp"

namespace vorbellix::pipeline::session {
namespace {

using stt::EngineChoice;
using testing::identified;
using testing::ScriptedEngine;
using testing::ScriptedRouter;
using Seg = stt::local::whisper::SegmentRecord;

constexpr std::string_view kSession = "vorbellix_lib::pipeline::session";
constexpr auto kWhisper = static_cast<std::uint8_t>(EngineChoice::Whisper);
constexpr auto kUltra = static_cast<std::uint8_t>(EngineChoice::Ultra);

using testing::pairs;

TEST(UncoveredGaps, WhatNoSegmentCovers) {
  using P = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    const char* name;
    std::vector<SpeechStretch> stretches;
    std::vector<SpeechStretch> spans;
    P expected;
  };
  // The first two rows pin the limit: 1000 - 201 leaves 799 ms and is ignored, 1000 - 200 leaves
  // 800 ms and is reported. In the last row the cursor stands at 2000 when the span 500–1000
  // comes, so it must not move back; 1900–2500 then takes it to 2500, leaving 2500–5000.
  const std::vector<Row> rows = {
      {"all but 799 ms covered: no gap", {{0, 1000}}, {{0, 201}}, {}},
      {"800 ms uncovered is a gap", {{0, 1000}}, {{0, 200}}, {{200, 1000}}},
      {"2 s without any segment", {{1000, 3000}}, {{0, 900}, {3100, 4000}}, {{1000, 3000}}},
      {"between two segments, spans out of order", {{0, 4000}}, {{3000, 4000}, {0, 1000}}, {{1000, 3000}}},
      {"overlapping spans move the cursor to the later end", {{0, 5000}}, {{0, 2000}, {500, 1000}, {1900, 2500}},
       {{2500, 5000}}},
  };
  for (const auto& row : rows) EXPECT_EQ(pairs(uncovered_gaps(row.stretches, row.spans)), row.expected) << row.name;
}

TEST(GapRepeatCheck, HalfOrMoreRepeatedIsDropped) {
  struct Row {
    const char* name;
    const char* gap;
    bool kept;
  };
  // The share is counted over the gap's own words: "world nice" repeats 1 of 2 and is dropped,
  // "world nice to" repeats 1 of 3 and is kept. The neighbours hold one "you", so "you you you"
  // also counts 1 of 3. Case is ignored, and text without words is dropped.
  const std::vector<Row> rows = {
      {"new words", "nice to meet", true},
      {"all repeated", "How are", false},
      {"exactly half", "world nice", false},
      {"fewer than half", "world nice to", true},
      {"each neighbour word matches once", "you you you", true},
      {"no token at all", " … ", false},
  };
  for (const auto& row : rows) EXPECT_EQ(gap_is_new(row.gap, "hello world how are you"), row.kept) << row.name;
}

struct Gaps {
  settings::Settings settings;
  ScriptedRouter router;
  TranscriptionRequest request;
  std::shared_ptr<ScriptedEngine> ultra = std::make_shared<ScriptedEngine>("local.parakeet");
  std::vector<float> samples = std::vector<float>(4000 * 16, 0.2f);
  std::vector<SpeechStretch> stretches{{0, 3000}};

  Gaps() {
    settings.stt.fallback_on_error = false;
    request.settings = &settings;
    request.candidate_languages = {"en", "de"};
    request.services.pause = std::make_shared<testing::VirtualPause>();
    router.preferences = {{"en", {EngineChoice::Ultra}}, {"de", {EngineChoice::Ultra}}};
    router.engines = {{EngineChoice::Ultra, ultra}};
    // Looked up by the transcript text, so the key must equal the text that run() puts in its
    // LanguageRun. Against the voiced stretch 0–3000 these segments leave 1000–2000 uncovered.
    router.segments["hello world how are you"] = {{"hello world", 0, 1000}, {"how are you", 2000, 3000}};
    router.identify = [](std::span<const float>) { return identified({{"en", 0.95f}, {"de", 0.05f}}, 3.0f); };
  }
  GapResult run(std::uint8_t engine = kWhisper, std::optional<std::string> fixed = "en", std::uint32_t offset = 0) {
    const LanguageRun whole{"en", "hello world how are you", offset, offset + 4000, engine};
    return recheck_whisper_gaps(GapCheck{whole, samples, offset, stretches, std::move(fixed)}, request, router, {});
  }
};

std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint8_t>> runs_of(const GapResult& r) {
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint8_t>> out;
  for (const auto& run : r.runs) out.emplace_back(run.text, run.start_ms, run.end_ms, run.engine);
  return out;
}

TEST(WhisperGaps, GapsAreDecodedAgainAndSpliced) {
  using R = std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint8_t>>;
  // An untouched run keeps its own end of 4000, whereas spliced runs take the segments' times and
  // stop at 3000.
  const R alone{{"hello world how are you", 0, 4000, kWhisper}};
  struct Row {
    const char* name;
    std::uint8_t engine;
    bool segments;
    std::optional<std::string> gap_text;  // none: the decode fails
    R expected;
    bool spliced;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"a run of another engine is left alone", kUltra, true, "nice to meet", {{"hello world how are you", 0, 4000, kUltra}},
       false, {}},
      {"no segments: left alone", kWhisper, false, "nice to meet", alone, false, {}},
      {"new words land between the segments", kWhisper, true, "nice to meet",
       {{"hello world", 0, 1000, kWhisper}, {"nice to meet", 1000, 2000, kUltra}, {"how are you", 2000, 3000, kWhisper}},
       true, {"coverage: Whisper left out 1000 ms at 1000 ms; decoded again as en by ultra"}},
      {"a repeat of the neighbours is dropped", kWhisper, true, "world how", alone, false, {}},
      {"a failed decode is skipped", kWhisper, true, std::nullopt, alone, false,
       {"ultra failed on en (provider error: down); trying the next engine",
        "a stretch Whisper left out could not be decoded: provider error: down"}},
  };
  for (const auto& row : rows) {
    Gaps g;
    if (!row.segments) g.router.segments.clear();
    if (row.gap_text)
      g.ultra->answer(*row.gap_text, "en");
    else
      g.ultra->fail(stt::SttError::provider("down"));
    core::log::Capture logs;
    const GapResult got = g.run(row.engine);
    EXPECT_EQ(runs_of(got), row.expected) << row.name;
    EXPECT_EQ(got.spliced, row.spliced) << row.name;
    std::vector<std::string> lines;
    for (const auto& r : logs.of(kSession)) lines.push_back(r.message);
    EXPECT_EQ(lines, row.lines) << row.name;
    // The row whose text repeats its neighbours is checked here too: the gap has to be decoded
    // before its words can be compared.
    if (row.engine == kWhisper && row.segments) {
      ASSERT_EQ(g.ultra->calls.size(), 1u) << row.name;
      // The gap 1000–2000 is sent as 900–2100, hence 1200 * 16 = 19200 samples, while the spliced
      // run keeps the unwidened times.
      EXPECT_EQ(g.ultra->calls[0].samples, (2100u - 900u) * 16) << row.name << ": 100 ms of margin each side";
      EXPECT_EQ(g.ultra->calls[0].options.language, "en") << row.name;
    }
    EXPECT_TRUE(g.router.identified.empty()) << row.name << ": a fixed language needs no identification";
  }
}

TEST(WhisperGaps, OffsetOfACodeSwitchRunAndIdentification) {
  Gaps g;
  g.samples.assign(3000 * 16, 0.2f);
  // Stretches are on the dictation's clock, while samples and segments start at the run. The
  // segments leave 500–1500 open, and adding the offset of 4000 gives the expected 4500–5500.
  g.stretches = {{4000, 7000}};
  g.router.segments["hello world how are you"] = {{"hello world", 0, 500}, {"how are you", 1500, 3000}};
  g.ultra->answer("nice to meet", std::nullopt);
  // With no fixed language the gap's audio is identified once, and the 3.0 ms that the scripted
  // identification reports ends up in language_id_ms.
  const GapResult got = g.run(kWhisper, std::nullopt, 4000);
  ASSERT_EQ(got.runs.size(), 3u);
  EXPECT_EQ(got.runs[1].start_ms, 4500u);
  EXPECT_EQ(got.runs[1].end_ms, 5500u);
  EXPECT_EQ(got.runs[1].language, "en") << "the decision's language when the result reports none";
  EXPECT_EQ(g.router.identified.size(), 1u);
  EXPECT_EQ(got.language_id_ms, 3.0f);
}

TEST(WhisperGaps, TheWholeDictationTextIsRebuiltEvenWhenTheGapMergesIn) {
  // The gap is decoded by the same Whisper choice in the same language: the runs fold into one, and
  // the text must carry the gap's words all the same.
  Gaps g;
  auto whisper = std::make_shared<ScriptedEngine>("local.whisper");
  // Answers are used in order: the first is for the whole dictation, the second for the gap
  // 1000–2000 that the fixture's segments leave open.
  whisper->answer("hello world how are you", "en");
  whisper->answer("nice to meet", "en");
  g.router.engines = {{EngineChoice::Whisper, whisper}};
  g.router.preferences = {{"en", {EngineChoice::Whisper}}};
  g.settings.stt.language = "en";
  g.request.samples = g.samples;
  g.request.whisper_gap_check = true;
  // Voiced from 0 to 3 s, by a model that hears every non-zero sample.
  std::fill(g.request.samples.begin() + 3000 * 16, g.request.samples.end(), 0.0f);
  g.request.services.voice_model = testing::loud_is_voiced();
  // The router is a member of g, so the shared_ptr gets a deleter that does nothing; the default
  // one would delete an object that was not allocated with new.
  AutoRouter router(std::shared_ptr<stt::SpeechRouter>(&g.router, [](stt::SpeechRouter*) {}));
  const auto got = router.transcribe_automatic(g.request);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->transcript.text, "hello world nice to meet how are you");
  ASSERT_EQ(got->routing->runs.size(), 1u);
  EXPECT_EQ(got->routing->runs[0].text, "hello world nice to meet how are you");
}

}  // namespace
}  // namespace vorbellix::pipeline::session

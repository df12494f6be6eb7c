/*
 * Checks how a dictation that changes language is cut into runs, transcribed run by run and folded
 * together again. Recording builds silence with loud regions and a fake identification that
 * answers from a window's position, and Switch wraps one with settings, a router and the voiced
 * stretches. The tests follow the data: voiced_stretches finds speech, planning_stretches merges
 * short pieces, plan_switch_runs assigns languages, refine_switch_boundaries shifts the cuts, and
 * transcribe_automatic runs the whole path. merge_runs and sort_runs are checked on plain lists at
 * the end. Audio holds 16 samples per millisecond.
 */
#include "pipeline/internal/session_runs.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fake_engine.hpp"
#include "fixtures/generated.hpp"
#include "pipeline/internal/auto_route.hpp"
#include "stt/voice.hpp"

namespace vorbellix::pipeline::session {
namespace {

namespace fx = vorbellix::tests::fixtures;
using stt::EngineChoice;
using testing::identified;
using testing::ScriptedEngine;
using testing::ScriptedRouter;

constexpr std::string_view kSession = "vorbellix_lib::pipeline::session";

const audio::VoiceModelFactory kLoud = testing::loud_is_voiced();

struct Region {
  std::uint32_t start_ms, end_ms;
  std::string language;  // what identification hears there
  float p;
};

// Silence with loud regions; identification answers by the region under the middle of the window.
struct Recording {
  std::vector<float> samples;
  std::vector<Region> regions;
  std::optional<stt::LangIdResult> whole;
  // An instance has to stay where it was built: this pointer and the lambda from identify() hold
  // addresses inside it, and a copy would keep pointing at the old buffer.
  const std::vector<float>* base = &samples;  // the buffer the windows are cut from

  Recording(std::uint32_t total_ms, std::vector<Region> r) : samples(total_ms * 16, 0.0f), regions(std::move(r)) {
    // Reads the member and not r, which has been moved from by now.
    for (const Region& region : regions)
      std::fill(samples.begin() + region.start_ms * 16, samples.begin() + region.end_ms * 16, 0.25f);
  }
  std::function<std::optional<stt::LangIdResult>(std::span<const float>)> identify() const {
    return [this](std::span<const float> window) -> std::optional<stt::LangIdResult> {
      // Recognised by size alone, so a window as long as the buffer gets the answer for the whole
      // recording.
      if (window.size() == base->size()) return whole;
      // The window's place comes from its address, so it must be a slice of *base and not a copy.
      // For the stretch 3008–4992 it starts at sample 48128 and holds 31744, so its middle is
      // (48128 + 15872) / 16 = 4000 ms.
      const auto middle = static_cast<std::uint32_t>((window.data() - base->data() + window.size() / 2) / 16);
      for (const Region& r : regions) {
        if (middle < r.start_ms || middle >= r.end_ms) continue;
        const std::string other = r.language == "en" ? "ru" : "en";
        return identified({{r.language, r.p}, {other, 1.0f - r.p}});
      }
      return std::nullopt;
    };
  }
};

using testing::pairs;

TEST(VoicedStretches, FramesOnsetAndPauses) {
  using P = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> voiced_frames;  // [first, last] frame indexes
    std::size_t total_samples;
    P expected;
  };
  // A frame is 256 samples, or 16 ms. Frames 10 to 13 run from 10 * 16 = 160 to 14 * 16 = 224 ms.
  // In the third row frames 21–24 are silent and the stretch goes on; in the fourth 21–25 are,
  // which ends it at 336. The last row has 5220 samples, and 5220 / 16 rounds down to 326.
  const std::vector<Row> rows = {
      {"three voiced frames are not speech", {{10, 12}}, 40 * 256, {}},
      {"four voiced frames are", {{10, 13}}, 40 * 256, {{160, 224}}},
      {"a pause of four frames does not end a stretch", {{10, 20}, {25, 30}}, 60 * 256, {{160, 496}}},
      {"a pause of five frames does", {{10, 20}, {26, 30}}, 60 * 256, {{160, 336}, {416, 496}}},
      {"a stretch open at the end is clamped to the samples", {{10, 20}}, 20 * 256 + 100, {{160, 326}}},
  };
  for (const auto& row : rows) {
    std::vector<float> samples(row.total_samples, 0.0f);
    for (const auto& [first, last] : row.voiced_frames)
      for (std::size_t f = first; f <= last; ++f)
        for (std::size_t i = f * 256; i < std::min((f + 1) * 256, samples.size()); ++i) samples[i] = 0.3f;
    EXPECT_EQ(pairs(voiced_stretches(samples, 0.5f, kLoud)), row.expected) << row.name;
  }
  // An empty factory yields no stretches instead of an error, even for loud audio.
  EXPECT_TRUE(voiced_stretches(std::vector<float>(10000, 0.3f), 0.5f, {}).empty()) << "no voice model";
}

TEST(VoicedStretches, SpeechMixedWithSilence) {
#ifndef VX_HAVE_LOCAL_INFERENCE
  GTEST_SKIP() << "built without the local inference stack";
#endif
  auto path = fx::speech_f32("session-stretches", "Open the settings and check the microphone.");
  ASSERT_TRUE(path) << path.error().text;
  const std::vector<float> speech = fx::read_f32(*path);
  ASSERT_GT(speech.size(), 16000u);
  std::vector<float> recording(16000, 0.0f);  // 1 s of silence, speech, 1.5 s, speech, 1 s
  recording.insert(recording.end(), speech.begin(), speech.end());
  const std::size_t second_start = recording.size() + 24000;
  recording.resize(second_start, 0.0f);
  recording.insert(recording.end(), speech.begin(), speech.end());
  recording.resize(recording.size() + 16000, 0.0f);

  const auto stretches = voiced_stretches(recording, 0.5f, stt::silero_voice_models(std::make_shared<stt::VoiceModelSlot>()));
  // The real model may split the sentence at its own pauses, so the count is a lower bound and the
  // loop below checks where each stretch lies.
  ASSERT_GE(stretches.size(), 2u);
  const auto speech_ms = static_cast<std::uint32_t>(speech.size() / 16);
  const auto second_ms = static_cast<std::uint32_t>(second_start / 16);
  EXPECT_NEAR(stretches.front().start_ms, 1000.0, 150.0);
  EXPECT_NEAR(stretches.back().end_ms, second_ms + speech_ms, 400.0);
  for (const auto& s : stretches) {
    // A stretch may end up to 400 ms after the first speech, or start up to 150 ms before the
    // second; anything else reaches into the pause.
    const bool in_first = s.end_ms <= 1000 + speech_ms + 400;
    const bool in_second = s.start_ms + 150 >= second_ms;
    EXPECT_TRUE(in_first || in_second) << "a stretch inside the 1.5 s pause: " << s.start_ms << "–" << s.end_ms;
  }
}

TEST(PlanningStretches, ShortStretchesMergeIntoANeighbour) {
  using P = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    const char* name;
    std::vector<SpeechStretch> in;
    P expected;
  };
  // A stretch of 700 ms is short enough to merge, one of 1000 ms is not. In the second row
  // 2300–2900 has pauses of 300 and 200 ms and joins the following stretch; in the third both
  // pauses are 200 ms and the short one joins the preceding stretch.
  const std::vector<Row> rows = {
      {"700 ms and 3 s become one", {{0, 700}, {1000, 4000}}, {{0, 4000}}},
      {"into the following across the smaller pause", {{0, 2000}, {2300, 2900}, {3100, 5100}}, {{0, 2000}, {2300, 5100}}},
      {"equal pauses: into the preceding", {{0, 2000}, {2200, 2800}, {3000, 5000}}, {{0, 2800}, {3000, 5000}}},
      {"the last merges backwards", {{0, 2000}, {2500, 2900}}, {{0, 2900}}},
      {"long stretches stay", {{0, 1000}, {1500, 2500}}, {{0, 1000}, {1500, 2500}}},
  };
  for (const auto& row : rows) EXPECT_EQ(pairs(planning_stretches(row.in)), row.expected) << row.name;
}

// An en dictation with a run in ru in the middle.
struct Switch {
  Recording rec;
  settings::Settings settings;
  ScriptedRouter router;
  TranscriptionRequest request;
  LanguageDecision decision = Confident{"en", 0.95f};
  stt::TranscribeOptions base;
  std::optional<float> id_ms;
  std::vector<SpeechStretch> stretches;

  explicit Switch(std::vector<Region> regions, std::uint32_t total_ms = 8000) : rec(total_ms, std::move(regions)) {
    settings.stt.fallback_on_error = false;
    // The lambda reads rec.whole when it is called, so setting whole on the next line is early
    // enough. It holds the address of rec, so a Switch must not be copied or moved.
    router.identify = rec.identify();
    rec.whole = identified({{"en", 0.95f}, {"ru", 0.05f}});
    request.settings = &settings;
    request.candidate_languages = {"en", "ru"};
    request.services.voice_model = kLoud;
    request.services.pause = std::make_shared<testing::VirtualPause>();
    stretches = voiced_stretches(rec.samples, 0.5f, kLoud);
  }
  SwitchInputs context() {
    return {rec.samples, static_cast<std::uint32_t>(rec.samples.size() / 16), stretches, decision, request, router, base,
            id_ms};
  }
};

// The times are multiples of 16 ms, so the voiced stretches match the regions exactly. Cuts fall
// in the middle of the pauses: (2496 + 3008) / 2 = 2752 and (4992 + 5504) / 2 = 5248.
const std::vector<Region> kEnRuEn = {{512, 2496, "en", 0.9995f}, {3008, 4992, "ru", 0.9995f}, {5504, 7488, "en", 0.9995f}};

TEST(CodeSwitch, PlannedRuns) {
  struct Row {
    const char* name;
    std::vector<Region> regions;
    std::vector<SwitchRun> expected;
  };
  // An empty list means the dictation is not split. In the first row the run that departs from the
  // decision's language carries a p; the en runs around it have none.
  const std::vector<Row> rows = {
      {"a confident ru stretch in the middle",
       kEnRuEn,
       {{"en", std::nullopt, 0, 2752}, {"ru", 0.9995f, 2752, 5248}, {"en", std::nullopt, 5248, 8000}}},
      {"a language that is not a candidate stays", {{512, 2496, "en", 0.9995f}, {3008, 4992, "sv", 0.9995f}}, {}},
      {"confident at 0.995 is not enough", {{512, 2496, "en", 0.9995f}, {3008, 4992, "ru", 0.995f}}, {}},
      {"one stretch is no switch", {{512, 4992, "ru", 0.9995f}}, {}},
  };
  for (const auto& row : rows) {
    Switch s(row.regions);
    const auto runs = plan_switch_runs(s.context());
    ASSERT_EQ(runs.size(), row.expected.size()) << row.name;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].language, row.expected[i].language) << row.name << " " << i;
      EXPECT_EQ(runs[i].start_ms, row.expected[i].start_ms) << row.name << " " << i;
      EXPECT_EQ(runs[i].end_ms, row.expected[i].end_ms) << row.name << " " << i;
      EXPECT_EQ(runs[i].p.has_value(), row.expected[i].p.has_value()) << row.name << " " << i;
    }
  }
}

TEST(CodeSwitch, BoundaryMovesOverAShortStretchThatSoundsForeign) {
  struct Row {
    const char* name;
    float p;
    std::uint32_t boundary;
  };
  // The 700 ms stretch merges into the en run in planning; refining hands it to the ru run when it
  // sounds ru with 0.97 or more among the user's languages.
  const std::vector<Row> rows = {{"0.98 moves it", 0.98f, 2648}, {"0.96 does not", 0.96f, 3656}};
  for (const auto& row : rows) {
    // Planning sees the 704 ms stretch between two pauses of 304 ms and joins it to the preceding
    // one, so the cut is (3504 + 3808) / 2 = 3656. Handing it over moves the cut to the pause
    // before it, (2496 + 2800) / 2 = 2648.
    Switch s({{512, 2496, "en", 0.9995f}, {2800, 3504, "ru", row.p}, {3808, 5792, "ru", 0.9995f}}, 6400);
    auto runs = plan_switch_runs(s.context());
    ASSERT_EQ(runs.size(), 2u) << row.name;
    EXPECT_EQ(runs[0].end_ms, 3656u) << row.name << ": the middle of the pause before the ru stretch";
    refine_switch_boundaries(runs, s.context());
    EXPECT_EQ(runs[0].end_ms, row.boundary) << row.name;
    EXPECT_EQ(runs[1].start_ms, runs[0].end_ms) << row.name;
  }
}

TEST(CodeSwitch, TheSessionTranscribesRunByRun) {
  struct Row {
    const char* name;
    bool ru_fails;
    std::string text;
    std::vector<std::string> run_languages;
    std::vector<std::string> lines;
  };
  // When one run fails the split is given up as a whole: the result holds a single en run with the
  // text of the whole recording.
  const std::vector<Row> rows = {
      {"three runs", false, "hello there привет see you", {"en", "ru", "en"},
       {"language Confident { language: \"en\", p: 0.95 } among [\"en\", \"ru\"] from 8000 ms of speech (scored in 2.0 ms)",
        "code-switch: 3 runs (en 0–2752 ms, ru 2752–5248 ms, en 5248–8000 ms)"}},
      {"a failed run: decoded whole", true, "the whole dictation", {"en"},
       {"language Confident { language: \"en\", p: 0.95 } among [\"en\", \"ru\"] from 8000 ms of speech (scored in 2.0 ms)",
        "code-switch: 3 runs (en 0–2752 ms, ru 2752–5248 ms, en 5248–8000 ms)",
        "ultra failed on ru (provider error: no); trying the next engine",
        "a run failed (provider error: no); decoding the dictation whole"}},
  };
  for (const auto& row : rows) {
    Switch s(kEnRuEn);
    auto whisper = std::make_shared<ScriptedEngine>("local.whisper");
    auto ultra = std::make_shared<ScriptedEngine>("local.parakeet");
    s.router.engines = {{EngineChoice::Whisper, whisper}, {EngineChoice::Ultra, ultra}};
    s.router.preferences = {{"en", {EngineChoice::Whisper}}, {"ru", {EngineChoice::Ultra}}};
    whisper->answer(row.ru_fails ? "the whole dictation" : "hello there", "en");
    if (!row.ru_fails) whisper->answer("see you", "en");
    if (row.ru_fails)
      ultra->fail(stt::SttError::provider("no"));
    else
      ultra->answer("привет", "ru");
    s.request.engine_mode = AutoRouting{true};
    s.request.code_switch = true;
    auto speech = std::shared_ptr<stt::SpeechRouter>(&s.router, [](stt::SpeechRouter*) {});
    AutoRouter router(speech);
    s.request.samples = s.rec.samples;
    // The request holds a copy of the samples and the windows are cut from that copy, so positions
    // must be measured from it.
    s.rec.base = &s.request.samples;
    core::log::Capture logs;
    const auto got = router.transcribe_automatic(s.request);
    ASSERT_TRUE(got) << row.name << ": " << got.error().message();
    EXPECT_EQ(got->transcript.text, row.text) << row.name;
    std::vector<std::string> languages;
    for (const auto& run : got->routing->runs) languages.push_back(run.language);
    EXPECT_EQ(languages, row.run_languages) << row.name;
    EXPECT_EQ(got->language, "en") << row.name;
    std::vector<std::string> lines;
    for (const auto& r : logs.of(kSession)) lines.push_back(r.message);
    EXPECT_EQ(lines, row.lines) << row.name;
    if (!row.ru_fails) {
      ASSERT_EQ(got->routing->runs.size(), 3u) << row.name;
      // This is 4 * 2.0 ms, the time that the expected log line shows for one identification.
      EXPECT_EQ(got->routing->language_id_ms, 8.0f) << row.name << ": the whole recording and three stretches";
      EXPECT_EQ(got->routing->runs[1].engine, static_cast<std::uint8_t>(EngineChoice::Ultra)) << row.name;
      EXPECT_EQ(got->routing->runs[1].start_ms, 2752u) << row.name;
      ASSERT_EQ(ultra->calls.size(), 1u) << row.name;
      EXPECT_EQ(ultra->calls[0].samples, (5248u - 2752u) * 16) << row.name << ": the run's samples without margin";
    }
  }
}

TEST(CodeSwitch, NoAttemptForFixedHeardOrUnscoredDecisions) {
  struct Row {
    const char* name;
    std::optional<std::string> fixed;
    bool translate;
  };
  const std::vector<Row> rows = {{"a fixed language", "en", false}, {"translating", std::nullopt, true}};
  for (const auto& row : rows) {
    Switch s(kEnRuEn);
    s.settings.stt.language = row.fixed;
    s.settings.stt.translate_to_english = row.translate;
    // The second argument lets the engine translate, which the second row needs.
    auto whisper = std::make_shared<ScriptedEngine>("local.whisper", true);
    whisper->answer("whole", "en");
    s.router.engines = {{EngineChoice::Whisper, whisper}};
    s.router.preferences = {{"en", {EngineChoice::Whisper}}};
    s.request.code_switch = true;
    // The gap check has nothing to compare here, since no segments are scripted for the text
    // "whole", so it leaves the run as it is.
    s.request.whisper_gap_check = true;
    s.request.samples = s.rec.samples;
    s.rec.base = &s.request.samples;
    AutoRouter router(std::shared_ptr<stt::SpeechRouter>(&s.router, [](stt::SpeechRouter*) {}));
    const auto got = router.transcribe_automatic(s.request);
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(s.router.identified.size(), 1u) << row.name << ": only the whole recording is identified";
    ASSERT_EQ(got->routing->runs.size(), 1u) << row.name;
    EXPECT_EQ(got->routing->runs[0].end_ms, 8000u) << row.name;
  }
}

TEST(MergeRuns, SameLanguageAndEngineFold) {
  // The blank third run is dropped without extending its neighbour, so the first result ends at
  // 2000 and not 2500. "again" stays apart because its engine differs. The last run, 3500–3800,
  // lies inside 3000–4000 and must not pull the end back to 3800.
  const std::vector<LanguageRun> runs = {
      {"en", "hello", 0, 1000, 3}, {"en", " there ", 1000, 2000, 3}, {"en", "  ", 2000, 2500, 3},
      {"en", "again", 2500, 3000, 2}, {"ru", "да", 3000, 4000, 2}, {"ru", "нет", 3500, 3800, 2},
  };
  const auto merged = merge_runs(runs);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].text, "hello there");
  EXPECT_EQ(merged[0].end_ms, 2000u);
  EXPECT_EQ(merged[1].text, "again");
  EXPECT_EQ(merged[2].text, "да нет");
  EXPECT_EQ(merged[2].start_ms, 3000u);
  EXPECT_EQ(merged[2].end_ms, 4000u) << "the later end is kept";
  // a and c share the start 500, so a has to stay ahead of c as in the input.
  std::vector<LanguageRun> unsorted = {{"a", "1", 500, 0, 0}, {"b", "2", 100, 0, 0}, {"c", "3", 500, 0, 0}};
  sort_runs(unsorted);
  EXPECT_EQ(unsorted[0].language, "b");
  EXPECT_EQ(unsorted[1].language, "a") << "stable";
}

}  // namespace
}  // namespace vorbellix::pipeline::session

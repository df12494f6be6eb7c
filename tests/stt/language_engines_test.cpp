/*
 * Checks how a language tag is turned into a speech engine, from the order of preference down to
 * the engine object. The first cases are tables over hand-built plans: a plan holds the installed
 * engines, the memory class, the size of the text model and the pins, and a route is the part of
 * it that bears on one language. The EnginesOnDisk cases go on to real engine objects and the
 * cache that shares them. The log line about Qwen giving way depends on a flag shared by the whole
 * process, so a case that counts it resets the flag first.
 */
#include "stt/language_engines.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "installed_models.hpp"
#include "stt/local/model_engines.hpp"
#include "stt/local/whisper.hpp"

namespace vorbellix::stt {
namespace {

using enum EngineChoice;
using Choices = std::vector<EngineChoice>;
namespace reg = models::registry;

const CatalogModel* entry(std::string_view id) { return reg::find_model(id); }

// The installed engines as the plan lists them, each with its catalog model.
std::vector<std::pair<EngineChoice, const CatalogModel*>> installed(std::initializer_list<EngineChoice> choices) {
  std::vector<std::pair<EngineChoice, const CatalogModel*>> out;
  for (const EngineChoice c : choices) {
    // A choice not named here falls to whisper-small, WhisperkitTurbo included, so this suits
    // plans made of the two Qwen sizes, Ultra and Whisper.
    const char* id = c == QwenQ8 ? "qwen3-asr-1.7b" : c == QwenQ5 ? "qwen3-asr-1.7b-q5" : c == Ultra ? "parakeet-ultra" : "whisper-small";
    out.emplace_back(c, entry(id));
  }
  return out;
}

// The defaults are memory class 2, no local text model and no pins, so Qwen has no reason to give
// way.
ModelPlan plan_of(std::initializer_list<EngineChoice> engines, std::uint8_t memory_class = 2,
                  std::uint32_t text_model_mb = 0, std::vector<LanguageOverride> overrides = {}) {
  ModelPlan plan;
  plan.engines = installed(engines);
  plan.memory_class = memory_class;
  plan.text_model_mb = text_model_mb;
  plan.overrides = std::move(overrides);
  return plan;
}

// Capture's contains does not tell how often a line was written. A record counts once even if the
// text occurs in it twice.
std::size_t lines_with(const core::log::Capture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.message.find(text) != std::string::npos) ++n;
  return n;
}

TEST(EnginePreferences, Table) {
  struct Row {
    const char* name;
    const char* tag;
    // In order: the English profile, the memory class and the pinned engine, where {} means no
    // pin.
    LanguageRoute route;
    Choices expected;
  };
  // A pin is applied to the language's own order. German has Ultra, Whisper, QwenQ8, QwenQ5; a
  // Whisper pin moves Whisper to the front and leaves the rest in order. A WhisperkitTurbo pin is
  // added at the head although that order lacks it, while an Ultra pin for Japanese changes
  // nothing. Region parts are cut at '-' or '_', but case is kept, so EN finds only the default.
  const std::vector<Row> rows = {
      {"english best on a large machine", "en", {false, 2, {}}, {QwenQ8, QwenQ5, Ultra, Whisper}},
      {"english fast puts ultra first", "en", {true, 2, {}}, {Ultra, QwenQ8, QwenQ5, Whisper}},
      {"small machine puts the compact qwen first", "en", {false, 0, {}}, {QwenQ5, QwenQ8, Ultra, Whisper}},
      {"a language outside the table", "sv", {false, 2, {}}, {Whisper}},
      {"a pin the language cannot use is dropped", "ja", {false, 2, Ultra}, {Whisper, QwenQ8, QwenQ5}},
      {"a pin moves to the front", "de", {false, 1, Whisper}, {Whisper, Ultra, QwenQ8, QwenQ5}},
      {"a whisperkit pin heads the list", "de", {false, 1, WhisperkitTurbo}, {WhisperkitTurbo, Ultra, Whisper, QwenQ8, QwenQ5}},
      {"region subtags count as the base", "en-GB", {false, 2, {}}, {QwenQ8, QwenQ5, Ultra, Whisper}},
      {"underscore region", "en_US", {true, 2, {}}, {Ultra, QwenQ8, QwenQ5, Whisper}},
      {"upper case falls to the default row", "EN", {false, 2, {}}, {Whisper}},
      {"fast profile only moves english", "de", {true, 2, {}}, {Ultra, Whisper, QwenQ8, QwenQ5}},
      {"ukrainian has no qwen", "uk", {false, 2, {}}, {Ultra, Whisper}},
      {"cantonese outside the table", "yue", {false, 2, {}}, {Whisper}},
  };
  for (const auto& row : rows) EXPECT_EQ(engine_preferences(row.tag, row.route), row.expected) << row.name;
}

TEST(EngineForLanguage, Table) {
  struct Row {
    const char* name;
    ModelPlan plan;
    const char* tag;
    Choices leave_out;
    // The engine chosen among the installed ones, then the best one for the language, installed or
    // not.
    EngineForLanguage expected;
  };
  // Qwen gives way only when memory class 0, a large text model and the lack of a Qwen pin meet.
  // With 6000 MB English goes to Ultra; 4000 MB, class 1 or a pin keeps QwenQ8. An installed Qwen
  // serves yue although the preferences there name only Whisper, but Ultra is not taken for ja:
  // the choice is then empty and the best is still reported.
  const std::vector<Row> rows = {
      {"the first installed preference", plan_of({Ultra, Whisper}), "en", {}, {Ultra, QwenQ8}},
      {"qwen gives way on a small machine with a large text model", plan_of({QwenQ8, Ultra, Whisper}, 0, 6000), "en",
       {}, {Ultra, QwenQ5}},
      {"a qwen pin keeps qwen", plan_of({QwenQ8, Ultra, Whisper}, 0, 6000, {{"en", QwenQ8, nullptr}}), "en", {},
       {QwenQ8, QwenQ8}},
      {"a text model of 4000 MB is not large", plan_of({QwenQ8, Ultra, Whisper}, 0, 4000), "en", {}, {QwenQ8, QwenQ5}},
      {"a roomier machine keeps qwen", plan_of({QwenQ8, Ultra, Whisper}, 1, 6000), "en", {}, {QwenQ8, QwenQ8}},
      {"an installed engine outside the preferences", plan_of({QwenQ8}), "yue", {}, {QwenQ8, Whisper}},
      {"nothing installed", plan_of({}), "en", {}, {std::nullopt, QwenQ8}},
      {"nothing recognises the language", plan_of({Ultra}), "ja", {}, {std::nullopt, Whisper}},
      {"an uninstalled whisperkit pin leads but is not chosen", plan_of({Ultra, Whisper}, 2, 0, {{"de", WhisperkitTurbo, nullptr}}),
       "de", {}, {Ultra, WhisperkitTurbo}},
      {"choices left out", plan_of({QwenQ8, Ultra, Whisper}), "en", {QwenQ8, Ultra}, {Whisper, QwenQ8}},
      {"a pin for an uninstalled engine does not block", plan_of({Whisper}, 2, 0, {{"de", Ultra, nullptr}}), "de-AT", {},
       {Whisper, Ultra}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(engine_for_language(row.plan, row.tag, row.leave_out), row.expected) << row.name;
}

TEST(EngineForLanguage, TheGiveWayLineIsWrittenOncePerProcess) {
  // The table above may already have set this flag; without the reset the line would not be
  // written and the count would be 0.
  qwen_gave_way_logged() = false;
  core::log::Capture logs;
  const ModelPlan plan = plan_of({QwenQ8, Ultra, Whisper}, 0, 6000);
  (void)engine_for_language(plan, "en");
  (void)engine_for_language(plan, "zh");
  EXPECT_TRUE(logs.contains(core::log::Level::Info,
                            "8 GB computer with a 6000 MB local text model: Qwen3-ASR gives way to the next engine for its "
                            "languages, unless chosen for one"));
  EXPECT_EQ(lines_with(logs, "gives way"), 1u);
  qwen_gave_way_logged() = false;
}

TEST(EngineByChoice, PinnedModelsBeforeInstalledEngines) {
  const auto* base = entry("whisper-base");
  struct Row {
    const char* name;
    ModelPlan plan;
    EngineChoice choice;
    const char* tag;
    const CatalogModel* expected;
  };
  // The pins of the language come first, and the first match settles it: a German pin without a
  // model, followed by one with whisper-base, gives the installed whisper-small. A choice with
  // neither a pinned model nor an installed engine gives null.
  const std::vector<Row> rows = {
      {"the installed engine", plan_of({Whisper}), Whisper, "en", entry("whisper-small")},
      {"the pin's own model", plan_of({Whisper}, 2, 0, {{"de", Whisper, base}}), Whisper, "de", base},
      {"a pin of another language", plan_of({Whisper}, 2, 0, {{"de", Whisper, base}}), Whisper, "en", entry("whisper-small")},
      {"a pin without a model falls to the engines",
       plan_of({Whisper}, 2, 0, {{"de", Whisper, nullptr}, {"de", Whisper, base}}), Whisper, "de", entry("whisper-small")},
      {"no engine of that choice", plan_of({Whisper}), Ultra, "en", nullptr},
  };
  for (const auto& row : rows) EXPECT_EQ(engine_by_choice(row.plan, row.choice, row.tag), row.expected) << row.name;
}

TEST(RouteForLanguage, TheFirstPinOfTheBaseSubtag) {
  ModelPlan plan = plan_of({}, 0, 0, {{"de", Ultra, nullptr}, {"de", Whisper, nullptr}});
  plan.english_profile = true;
  // de-CH is cut to de and takes the first of the two German pins. DE keeps its case and so
  // matches no pin.
  EXPECT_EQ(route_for_language(plan, "de-CH"), (LanguageRoute{true, 0, Ultra}));
  EXPECT_EQ(route_for_language(plan, "DE"), (LanguageRoute{true, 0, std::nullopt}));
}

using EnginesOnDisk = testing::InstalledModels;

TEST_F(EnginesOnDisk, TheLoggedLookupNamesItsChoiceAndSharesTheCachedEngine) {
  install("whisper-small");
  ModelPlan plan;
  plan.engines = {{Whisper, entry("whisper-small")}};
  plan.local_engines = speech.local;
  core::log::Capture logs;
  const auto first = engine_for_language_logged(plan, "en");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "en goes to whisper (best: qwen-q8)"));
  EXPECT_EQ(first->model_path(), reg::model_path(*entry("whisper-small")));
  EXPECT_EQ(engine_for_language_logged(plan, "en"), first) << "one shared value";
  plan.fresh_engines = true;
  // `first` is still held here, so a new engine cannot have the same address and the comparison
  // means something.
  EXPECT_NE(engine_for_language_logged(plan, "en"), first) << "a fresh value outside the cache";

  auto engine = engine_for_choice(plan, Whisper, "en");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->id(), "local.whisper");
}

TEST_F(EnginesOnDisk, NothingInstalledLogsNoChoice) {
  core::log::Capture logs;
  EXPECT_EQ(engine_for_language_logged(ModelPlan{}, "en"), nullptr);
  EXPECT_EQ(lines_with(logs, "goes to"), 0u);
  EXPECT_EQ(engine_for_choice(ModelPlan{}, Whisper, "en"), nullptr);
}

TEST_F(EnginesOnDisk, WhisperSegmentsOfTheLastDecodeOfThatText) {
  install("whisper-small");
  ModelPlan plan;
  plan.engines = {{Whisper, entry("whisper-small")}};
  plan.local_engines = speech.local;
  // Made through the same cache the plan uses, so that whisper_segments finds the result planted
  // below in this very engine.
  const auto engine = local::make_local_engine(speech.local->cache, *entry("whisper-small"));
  auto* whisper = dynamic_cast<local::WhisperEngine*>(engine.get());
  ASSERT_NE(whisper, nullptr);
  const std::vector<local::whisper::SegmentRecord> segments{{"hello", 0, 400}, {"there", 400, 900}};
  **whisper->last_result.lock() = local::whisper::LastResult{"hello there", segments};

  struct Row {
    const char* name;
    EngineChoice choice;
    const char* text;
    bool fresh;
    bool found;
  };
  // The text must equal that of the last decode once the white space at both ends is cut: "  hello
  // there \n" matches, "hello" does not. With fresh engines nothing is found, as the planted
  // result lives in the cached engine.
  const std::vector<Row> rows = {
      {"same text with spaces", Whisper, "  hello there \n", false, true},
      {"another text", Whisper, "hello", false, false},
      {"another engine", Ultra, "hello there", false, false},
      {"fresh engines keep no segments", Whisper, "hello there", true, false},
  };
  for (const auto& row : rows) {
    plan.fresh_engines = row.fresh;
    const auto got = whisper_segments(plan, row.choice, "en", row.text);
    EXPECT_EQ(got.has_value(), row.found) << row.name;
    if (got) {
      EXPECT_EQ(*got, segments) << row.name;
    }
  }
}

}  // namespace
}  // namespace vorbellix::stt

/*
 * Checks how a model plan leads to a warmed engine and to a recorded primary engine. The fixture
 * plants a fake in the Whisper cache slot and hands out plans that share the same local engines,
 * so the calls under test reach the fake through the plan. Results are read back from the fake's
 * load counter, the captured log and the residency state. The fake has to be in the slot before
 * the call. The last two tests need no fixture: one maps engine choices to families, the other
 * warms the language classifier.
 */
#include "stt/warmup.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fakes/fake_local_engine.hpp"
#include "installed_models.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::stt {
namespace {

using vorbellix::testing::FakeLocalEngine;
using State = local::SlotState;
namespace reg = models::registry;

class Warmup : public testing::InstalledModels {
 protected:
  // A plan whose only engine is whisper-small, installed on disk, with a fake value of its own in the
  // Whisper slot so that nothing real loads.
  ModelPlan whisper_plan() {
    ModelPlan plan;
    plan.local_engines = speech.local;
    plan.engines = {{EngineChoice::Whisper, model("whisper-small")}};
    plan.languages = {"de", "en"};
    plan.memory_class = 2;
    return plan;
  }
  // Replaces whatever the slot held, so each table row starts with a fresh load count. The slot's
  // lock is a temporary that ends with the assignment, before the code under test uses the cache.
  // The test and the slot share the returned fake.
  std::shared_ptr<FakeLocalEngine> cached_fake(State state) {
    install("whisper-small");
    auto fake = std::make_shared<FakeLocalEngine>(local::Family::Whisper, reg::model_path(*model("whisper-small")), state);
    **speech.local->cache.slot(local::Family::Whisper).lock() = fake;
    return fake;
  }
};

TEST_F(Warmup, LoadsTheEngineOfTheLanguageOnlyWhenNothingHoldsIt) {
  struct Row {
    const char* name;
    State state;
    std::optional<SttError> load_error;
    WarmOutcome outcome;
    int loads;
    // Start of the single expected log line; null means that nothing may be logged.
    const char* line;
  };
  const std::vector<Row> rows = {
      {"loaded already", State::Loaded, std::nullopt, WarmOutcome::AlreadyLoaded, 0, nullptr},
      {"busy: never waited for", State::Busy, std::nullopt, WarmOutcome::AlreadyLoaded, 0, nullptr},
      {"empty: loads", State::Empty, std::nullopt, WarmOutcome::Loaded, 1, "de: whisper warmed in "},
      {"a failed load is a failure", State::Empty, SttError::model_missing("ggml-small"), WarmOutcome::Failed, 1,
       "de: whisper not warmed: "},
  };
  for (const auto& row : rows) {
    auto fake = cached_fake(row.state);
    fake->load_error = row.load_error;
    // Made anew for each row, so the line count below covers this row alone.
    core::log::Capture logs;
    const WarmResult got = resolve_engine_for_language(whisper_plan(), "de");
    EXPECT_EQ(got, (WarmResult{EngineChoice::Whisper, row.outcome})) << row.name;
    EXPECT_EQ(fake->loads, row.loads) << row.name;
    const auto lines = logs.of("vorbellix_lib::stt");
    if (row.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << row.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << row.name;
      // rfind with position 0 is a starts-with check; the rest of the message is left open.
      EXPECT_EQ(lines[0].message.rfind(row.line, 0), 0u) << row.name << ": " << lines[0].message;
    }
  }
}

// Both cases end in NoEngine, but the second still names the engine that was chosen. Nothing is
// installed here because cached_fake is not called.
TEST_F(Warmup, NoEngineWithoutChoiceOrDownloadedModel) {
  ModelPlan nothing;
  EXPECT_EQ(resolve_engine_for_language(nothing, "en"), (WarmResult{std::nullopt, WarmOutcome::NoEngine}));
  // whisper-small is in the plan but its file is not on disk.
  EXPECT_EQ(resolve_engine_for_language(whisper_plan(), "en"), (WarmResult{EngineChoice::Whisper, WarmOutcome::NoEngine}));
}

TEST_F(Warmup, ThePrimaryEngineIsRecordedWithTheTier) {
  auto fake = cached_fake(State::Empty);
  core::log::Capture logs;
  const auto primary = model_for_languages(whisper_plan());
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->family, local::Family::Whisper);
  EXPECT_EQ(primary->engine, fake);
  EXPECT_EQ(fake->loads, 0) << "recording loads nothing";
  {
    // The guard lives in its own block because the next model_for_languages call updates the same
    // residency state.
    auto g = speech.local->residency.lock_ignoring_poison();
    EXPECT_EQ(g->resident, fake);
    EXPECT_EQ(g->tier, local::ResidencyTier::High);
    EXPECT_EQ(g->primary, local::Family::Whisper);
  }
  (void)model_for_languages(whisper_plan());
  EXPECT_EQ(logs.of("vorbellix_lib::stt::local").size(), 1u) << "the same tier and family log once";
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "residency: High tier, primary Whisper"));

  // Without languages there is no primary, and memory class 0 gives the Low tier where class 2
  // gave High. The fake stays in the cache slot; only the residency lets go of it.
  ModelPlan no_languages = whisper_plan();
  no_languages.languages.clear();
  no_languages.memory_class = 0;
  EXPECT_FALSE(model_for_languages(no_languages));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "residency: Low tier, primary none"));
  EXPECT_EQ(speech.local->residency.lock_ignoring_poison()->resident, nullptr) << "the engine held before is let go";
}

TEST(WarmupChoices, FamiliesOfTheChoices) {
  EXPECT_EQ(family_for_choice(EngineChoice::QwenQ8), local::Family::Qwen);
  EXPECT_EQ(family_for_choice(EngineChoice::QwenQ5), local::Family::Qwen);
  EXPECT_EQ(family_for_choice(EngineChoice::Ultra), local::Family::Parakeet);
  EXPECT_EQ(family_for_choice(EngineChoice::Whisper), local::Family::Whisper);
  // The two Whisperkit choices belong to no local family, so they map to nothing and not to
  // Whisper.
  EXPECT_EQ(family_for_choice(EngineChoice::WhisperkitTurbo), std::nullopt);
  EXPECT_EQ(family_for_choice(EngineChoice::WhisperkitSmall), std::nullopt);
}

TEST(WarmupClassifier, AFailedLoadIsOnlyLogged) {
  core::log::Capture logs;
  // A null handle is skipped without a log line, unlike a handle whose file cannot be loaded.
  warm_language_classifier(nullptr);
  EXPECT_TRUE(logs.records().empty());
  warm_language_classifier(std::make_shared<LangIdHandle>("/nonexistent/lang-id.bin"));
  const auto lines = logs.of("vorbellix_lib::stt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("language classifier not warmed: ", 0), 0u) << lines[0].message;
}

}  // namespace
}  // namespace vorbellix::stt

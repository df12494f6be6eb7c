/*
 * Checks the plan that turns settings, installed models and memory size into the engines to try,
 * the language pins and the limits for a dictation. Tests install models into a temporary home,
 * call plan_models with the fixture's shared speech state, and compare the plan's fields. That
 * state also holds what plans have in common, the language classifier's handle and the record of
 * checked models, so some tests compare pointers to prove that the same object is used throughout.
 */
#include "stt/model_plan.hpp"

#include <gtest/gtest.h>

#include "installed_models.hpp"
#include "models/registry.hpp"
#include "stt/local/model_engines.hpp"

namespace vorbellix::stt {
namespace {

using enum EngineChoice;
using Engines = std::vector<std::pair<EngineChoice, const CatalogModel*>>;
using ModelPlanTest = testing::InstalledModels;

TEST_F(ModelPlanTest, InstalledEnginesInOrderOfPreference) {
  struct Row {
    const char* name;
    std::vector<const char*> installed;
    std::string active;
    std::optional<std::string> fallback;
    std::vector<std::pair<EngineChoice, const char*>> expected;
  };
  // One Whisper model at most is planned: the active one if installed, else the fallback, else the
  // first in catalog order, which is why whisper-small wins although whisper-base was installed
  // first. In the row with every engine, parakeet-ultra takes the Parakeet choice even though v3
  // is the active model.
  const std::vector<Row> rows = {
      {"the configured model is not installed", {"qwen3-asr-1.7b-q5", "whisper-small"}, "parakeet-ultra", std::nullopt,
       {{QwenQ5, "qwen3-asr-1.7b-q5"}, {Whisper, "whisper-small"}}},
      {"the configured whisper model", {"whisper-small", "whisper-base"}, "whisper-base", std::nullopt, {{Whisper, "whisper-base"}}},
      {"the fallback whisper model", {"whisper-small", "whisper-base"}, "parakeet-ultra", "whisper-base",
       {{Whisper, "whisper-base"}}},
      {"the first installed whisper in catalog order", {"whisper-base", "whisper-small"}, "gemma-4-e4b-it", "qwen3-asr-1.7b",
       {{Whisper, "whisper-small"}}},
      {"every engine, parakeet v3 never", {"parakeet-tdt-0.6b-v3", "parakeet-ultra", "qwen3-asr-1.7b", "qwen3-asr-1.7b-q5",
        "whisper-large-v3-turbo"}, "parakeet-tdt-0.6b-v3", std::nullopt,
       {{QwenQ8, "qwen3-asr-1.7b"}, {QwenQ5, "qwen3-asr-1.7b-q5"}, {Ultra, "parakeet-ultra"},
        {Whisper, "whisper-large-v3-turbo"}}},
      {"nothing installed", {}, "whisper-small", std::nullopt, {}},
  };
  for (const auto& row : rows) {
    // A home for each row, or models installed by earlier rows would still count as installed.
    vorbellix::testing::TempHome own_home;
    for (const char* id : row.installed) install(id);
    settings::Settings s;
    s.stt.active_model = row.active;
    s.stt.fallback_model = row.fallback;
    Engines expected;
    // Engines are compared by pointer, so the expected rows must be the catalog's own entries and
    // not copies.
    for (const auto& [choice, id] : row.expected) expected.emplace_back(choice, model(id));
    EXPECT_EQ(plan_models(speech, s, std::nullopt).engines, expected) << row.name;
  }
}

TEST_F(ModelPlanTest, PinsReadFromTheOverrides) {
  install("whisper-small");
  settings::Settings s;
  s.stt.engine_overrides = {{"de", "qwen3-asr-1.7b"}, {"fr", "parakeet-tdt-0.6b-v3"}, {"es-ES", "ultra"},
                            {"??", "whisper"},        {"it", "whisper-small"},        {"pl", "Ultra"},
                            {"nl", "gemma-4-e4b-it"}, {"PT", "whisperkit-small"}};
  const ModelPlan plan = plan_models(speech, s, std::nullopt);
  EXPECT_EQ(plan.overrides, (std::vector<LanguageOverride>{{"pt", WhisperkitSmall, nullptr},
                                                           {"de", QwenQ8, nullptr},
                                                           {"es", Ultra, nullptr},
                                                           {"it", Whisper, model("whisper-small")}}));
}

TEST_F(ModelPlanTest, SettingsMemoryAndTextModel) {
  install("gemma-4-e4b-it");
  struct Row {
    const char* name;
    bool polish;
    std::string provider;
    std::optional<std::uint64_t> memory;
    std::uint32_t text_mb;
    std::uint8_t memory_class;
  };
  // The text model's 6500 MB is reserved only when clean-up is on and runs locally. Memory of 8,
  // 16 and 32 GiB falls into classes 0, 1 and 2, and unknown memory is treated as the middle
  // class.
  const std::vector<Row> rows = {
      {"clean-up on the local model", true, "local.llama", 8ull << 30, 6500, 0},
      {"clean-up off", false, "local.llama", 16ull << 30, 0, 1},
      {"clean-up in the cloud", true, "openai", 32ull << 30, 0, 2},
      {"unknown memory", true, "local.llama", std::nullopt, 6500, 1},
  };
  for (const auto& row : rows) {
    settings::Settings s;
    s.polish.enabled = row.polish;
    s.polish.provider = row.provider;
    s.stt.english_profile = settings::EnglishProfile::Fast;
    s.stt.auto_detect = false;
    // Regions are dropped and repeats removed in order of first appearance: "de-AT" becomes "de",
    // "xx-1" becomes "xx", and the last "de" adds nothing.
    s.stt.languages = {"de-AT", "xx-1", "de"};
    const ModelPlan plan = plan_models(speech, s, row.memory);
    EXPECT_EQ(plan.text_model_mb, row.text_mb) << row.name;
    EXPECT_EQ(plan.memory_class, row.memory_class) << row.name;
    EXPECT_TRUE(plan.english_profile) << row.name;
    EXPECT_FALSE(plan.auto_detect) << row.name;
    EXPECT_FALSE(plan.fresh_engines) << row.name;
    EXPECT_EQ(plan.languages, (std::vector<std::string>{"de", "xx"})) << row.name;
  }
}

TEST_F(ModelPlanTest, TheEngineOfferFollowsTheRoutingOfferSetting) {
  const std::pair<bool, bool> rows[] = {{true, false}, {false, true}};  // routing_offer, offer off
  for (const auto& [offered, off] : rows) {
    settings::Settings s;
    s.stt.routing_offer = offered;
    // The plan stores the opposite of the setting, so an offer that is switched on gives false
    // here.
    EXPECT_EQ(plan_models(speech, s, std::nullopt).routing_offer_off, off) << offered;
  }
}

TEST_F(ModelPlanTest, TheClassifierHandleIsSharedByEveryPlan) {
  settings::Settings s;
  // An absent classifier is not remembered as absent: once it is installed, the next plan finds it
  // through the same speech state.
  EXPECT_EQ(plan_models(speech, s, std::nullopt).langid, nullptr) << "not downloaded";
  install("lang-id-voxlingua107-ecapa");
  const ModelPlan first = plan_models(speech, s, std::nullopt);
  const ModelPlan second = plan_models(speech, s, std::nullopt);
  ASSERT_NE(first.langid, nullptr);
  EXPECT_EQ(first.langid, second.langid);
  EXPECT_EQ(first.langid->name, "lang-id-voxlingua107-ecapa-Q8_0");
  EXPECT_EQ(first.langid->path, models::registry::model_path(*model("lang-id-voxlingua107-ecapa")));

  // Another path replaces the slot's handle; earlier plans keep theirs.
  const auto other = shared_langid_handle(speech.langid, home.root() / "other.bin", speech.checked);
  EXPECT_NE(other, first.langid);
  EXPECT_EQ(**speech.langid.lock(), other);
  // The handle's name comes from its file name, and a path without one falls back to the catalog
  // id.
  EXPECT_EQ(LangIdHandle(std::filesystem::path("/")).name, "lang-id-voxlingua107-ecapa");
}

// Every load made through the speech state checks its model against the state's one record, so that
// their rewrites of it take turns: the classifier's, and each family's engine, new or cached, and its
// fresh copy.
TEST_F(ModelPlanTest, EveryLoaderOfTheStateChecksAgainstItsRecord) {
  install("lang-id-voxlingua107-ecapa");
  const ModelPlan plan = plan_models(speech, settings::Settings{}, std::nullopt);
  ASSERT_NE(plan.langid, nullptr);
  EXPECT_EQ(plan.langid->checked, speech.checked);
  int engines = 0;
  for (const auto& m : models::registry::catalog()) {
    if (!local::family_of(m)) continue;
    ++engines;
    for (const bool fresh : {false, true}) {
      const auto engine = local::engine_for_model(speech.local->cache, m, fresh);
      ASSERT_NE(engine, nullptr) << m.id;
      EXPECT_EQ(engine->checked(), speech.checked) << m.id << (fresh ? " fresh" : " cached");
      // A fresh copy must carry the record over from its source; with a record of its own, its
      // rewrites would no longer take turns with the others.
      EXPECT_EQ(engine->fresh_copy()->checked(), speech.checked) << m.id << (fresh ? " fresh" : " cached");
    }
  }
  // Without this count the loop could pass without having checked a single engine.
  EXPECT_GT(engines, 0);
}

// The catalog's own Whisper, Qwen3-ASR and Parakeet Ultra files are GGUF, which this build cannot read.
void install_as_gguf(std::string_view id) {
  testing::install_model(id);
  for (const auto& path : models::registry::model_dir(*models::registry::find_model(id))) {
    vorbellix::testing::write_text(path, "GGUF\x03");
    models::integrity::Record().remember_checked(path);
  }
}

TEST_F(ModelPlanTest, OnlyWhatThisBuildRunsIsPlanned) {
  struct Row {
    const char* name;
    std::vector<const char*> installed;
    std::vector<const char*> installed_as_gguf;
    std::vector<std::pair<EngineChoice, const char*>> expected;
  };
  // The ONNX Parakeet fills the Parakeet choice when parakeet-ultra is missing or present only as
  // GGUF; the second row therefore expects the same plan as the first, despite three more models.
  // In the last row whisper-small would come first in catalog order, but being GGUF it gives way
  // to whisper-base.
  const std::vector<Row> rows = {
      {"the ONNX Parakeet alone serves the Parakeet choice", {"parakeet-tdt-0.6b-v3"}, {},
       {{Ultra, "parakeet-tdt-0.6b-v3"}}},
      {"the catalog's GGUF files are left out", {"parakeet-tdt-0.6b-v3"},
       {"whisper-large-v3-turbo", "parakeet-ultra", "qwen3-asr-1.7b"}, {{Ultra, "parakeet-tdt-0.6b-v3"}}},
      {"only GGUF models: nothing to plan", {}, {"whisper-small", "qwen3-asr-1.7b-q5"}, {}},
      {"a Whisper file in whisper.cpp's own form is planned", {"whisper-base"}, {"whisper-small"},
       {{Whisper, "whisper-base"}}},
  };
  for (const auto& row : rows) {
    vorbellix::testing::TempHome own_home;
    for (const char* id : row.installed) install(id);
    for (const char* id : row.installed_as_gguf) install_as_gguf(id);
    Engines expected;
    for (const auto& [choice, id] : row.expected) expected.emplace_back(choice, model(id));
    EXPECT_EQ(plan_models(speech, settings::Settings{}, std::nullopt).engines, expected) << row.name;
  }
}

TEST_F(ModelPlanTest, TheTextForNoEngineNamesTheModelToGet) {
  struct Row {
    const char* language;
    std::string text;
  };
  // "uk-UA" gets the same advice as "de" although it carries a region. For "ja" no local model is
  // suggested, so the text names the language and points to a cloud provider.
  const std::vector<Row> rows = {
      {"de", "No speech model that runs on this computer is downloaded. Download Parakeet TDT 0.6B v3 in Settings"},
      {"uk-UA", "No speech model that runs on this computer is downloaded. Download Parakeet TDT 0.6B v3 in Settings"},
      {"ja", "No speech model that runs on this computer recognises this language (ja). Choose a cloud speech "
             "provider in Settings"},
  };
  for (const auto& row : rows) EXPECT_EQ(no_local_engine_message(row.language), row.text) << row.language;
}

}  // namespace
}  // namespace vorbellix::stt

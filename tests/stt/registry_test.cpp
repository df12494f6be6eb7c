#include "stt/registry.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "installed_models.hpp"
#include "stt/local/dispatcher.hpp"

namespace vorbellix::stt {
namespace {

namespace reg = models::registry;
using ProviderRegistry = testing::InstalledModels;

// The local engine value behind a dispatcher, or null for any other engine.
std::shared_ptr<local::LocalEngine> local_value(const std::unique_ptr<SttEngine>& engine) {
  auto* dispatcher = dynamic_cast<local::LocalDispatcher*>(engine.get());
  return dispatcher ? dispatcher->engine() : nullptr;
}

TEST_F(ProviderRegistry, EveryIdOfTheTable) {
  install("whisper-small");
  settings::Settings s;
  s.stt.active_model = "whisper-small";
  struct Row {
    const char* id;
    std::optional<std::string> engine_id;
  };
  const std::vector<Row> rows = {
      {"cloud.openai", "cloud.openai"},     {"cloud.groq", "cloud.groq"},
      {"cloud.deepgram", "cloud.deepgram"}, {"cloud.elevenlabs", "cloud.elevenlabs"},
      {"local.whisper", "local.whisper"},   {"local.parakeet", "local.whisper"},
      {"local.qwen", "local.whisper"},      {"local.auto", "local.whisper"},
      {"Local.Whisper", std::nullopt},      {"cloud.OpenAI", std::nullopt},
      {"local.whisper ", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto engine = provider_registry(row.id, s);
    EXPECT_EQ(engine ? std::optional(engine->id()) : std::nullopt, row.engine_id) << '"' << row.id << '"';
  }
}

TEST_F(ProviderRegistry, WhichModelALocalIdLoads) {
  struct Row {
    const char* name;
    std::vector<const char*> installed;
    const char* provider;
    const char* active;
    const char* expected;  // null: no engine
  };
  const std::vector<Row> rows = {
      {"parakeet id with a whisper model configured", {"whisper-small"}, "local.parakeet", "whisper-small", "whisper-small"},
      {"configured model not downloaded", {"parakeet-ultra", "whisper-base"}, "local.whisper", "whisper-small",
       "whisper-base"},
      {"the classifier is not a speech model", {"lang-id-voxlingua107-ecapa", "parakeet-ultra"}, "local.whisper",
       "lang-id-voxlingua107-ecapa", "parakeet-ultra"},
      {"a text model is not a speech model", {"gemma-4-e4b-it", "qwen3-asr-1.7b"}, "local.qwen", "gemma-4-e4b-it",
       "qwen3-asr-1.7b"},
      {"no speech model downloaded", {"gemma-4-e4b-it"}, "local.whisper", "whisper-small", nullptr},
  };
  for (const auto& row : rows) {
    vorbellix::testing::TempHome own_home;
    for (const char* id : row.installed) install(id);
    settings::Settings s;
    s.stt.active_model = row.active;
    const auto value = local_value(provider_registry(row.provider, s));
    if (!row.expected) {
      EXPECT_EQ(value, nullptr) << row.name;
      continue;
    }
    ASSERT_NE(value, nullptr) << row.name;
    EXPECT_EQ(value->model_path(), reg::model_path(*model(row.expected))) << row.name;
    TearDown();
  }
}

TEST_F(ProviderRegistry, LocalHandlesAreSharedUntilTheModelChanges) {
  install("whisper-small");
  install("whisper-base");
  settings::Settings s;
  s.stt.active_model = "whisper-small";
  const auto first = local_value(provider_registry("local.whisper", s));
  const auto again = local_value(provider_registry("local.whisper", s));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again) << "one engine for one model";
  s.stt.active_model = "whisper-base";
  const auto other = local_value(provider_registry("local.whisper", s));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_EQ(first->model_path(), reg::model_path(*model("whisper-small"))) << "earlier holders keep theirs";
  EXPECT_TRUE(local::is_cached_engine(local::Family::Whisper, other.get()));
}

TEST_F(ProviderRegistry, AutomaticProviderRoutesTheFirstEffectiveLanguage) {
  install("whisper-small");
  install("parakeet-ultra");
  struct Row {
    const char* name;
    std::vector<std::string> languages;
    const char* line;
    const char* model;
  };
  const std::vector<Row> rows = {
      {"a regional english tag routes by its base code", {"en-GB"}, "en goes to ultra (best: qwen-q8)", "parakeet-ultra"},
      {"the first pinned language", {"ja", "de"}, "ja goes to whisper (best: whisper)", "whisper-small"},
  };
  for (const auto& row : rows) {
    settings::Settings s;
    s.stt.languages = row.languages;
    s.stt.active_model = "whisper-small";
    core::log::Capture logs;
    const auto value = local_value(provider_registry("local.auto", s));
    ASSERT_NE(value, nullptr) << row.name;
    EXPECT_TRUE(logs.contains(core::log::Level::Info, row.line)) << row.name;
    EXPECT_EQ(value->model_path(), reg::model_path(*model(row.model))) << row.name;
  }
  EXPECT_EQ(default_language(), "en");
}

TEST_F(ProviderRegistry, AutomaticProviderWithoutAnyEngine) {
  settings::Settings s;
  s.stt.languages = {"en"};
  EXPECT_EQ(provider_registry("local.auto", s), nullptr);
}

}  // namespace
}  // namespace vorbellix::stt

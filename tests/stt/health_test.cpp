/*
 * Asks health_check about cloud and local providers and expects either a time or the text that
 * says why the provider cannot run. Cloud answers depend on the keys in a memory store, local ones
 * on the models installed in the temporary home.
 */
#include "stt/health.hpp"

#include <gtest/gtest.h>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "installed_models.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"

namespace vorbellix::stt {
namespace {

class HealthCheck : public testing::InstalledModels {
 protected:
  // The cloud engines read their keys through the speech engines' runtime source.
  void SetUp() override {
    // The runtime is made once and the same one is handed out on each call. It shares the store
    // with the test, so keys written after SetUp are still found.
    speech.keys = [rt = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store)] {
      return rt;
    };
  }
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
};

TEST_F(HealthCheck, AnswersTheCheckTimeOrWhyTheProviderCannotRun) {
  ASSERT_TRUE(secrets::keychain::set(*store, "elevenlabs", "xi-key").has_value());
  // An empty key counts as none: Deepgram gets the same refusal as OpenAI, for which nothing is
  // stored.
  ASSERT_TRUE(secrets::keychain::set(*store, "deepgram", "").has_value());
  install("whisper-base");
  settings::Settings s;
  s.stt.active_model = "whisper-base";
  struct Row {
    const char* id;
    std::optional<std::string> error;  // none: a time is answered
  };
  // Ids are matched with their case, and the error repeats the id as it was asked for.
  const std::vector<Row> rows = {
      {"cloud.elevenlabs", std::nullopt},
      {"cloud.deepgram", "no API key configured for Deepgram"},
      {"cloud.openai", "no API key configured for OpenAI"},
      {"local.whisper", std::nullopt},
      {"cloud.nope", "unknown provider cloud.nope"},
      {"Cloud.Deepgram", "unknown provider Cloud.Deepgram"},
  };
  for (const auto& row : rows) {
    const auto answer = health_check(speech, row.id, s);
    if (row.error) {
      ASSERT_FALSE(answer) << row.id;
      EXPECT_EQ(answer.error(), *row.error) << row.id;
    } else {
      EXPECT_TRUE(answer) << row.id << ": " << (answer ? "" : answer.error());
    }
  }
  EXPECT_EQ(health_check(speech, "local.whisper", settings::Settings{}).has_value(), true) << "the first downloaded model";
}

// Each test has its own home, so the model installed above is absent here.
TEST_F(HealthCheck, NoDownloadedModelIsAnUnknownLocalProvider) {
  EXPECT_EQ(health_check(speech, "local.auto", settings::Settings{}).error(), "unknown provider local.auto");
  EXPECT_EQ(health_check(speech, "local.qwen", settings::Settings{}).error(), "unknown provider local.qwen");
}

}  // namespace
}  // namespace vorbellix::stt

#include "pipeline/route.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"

namespace vorbellix::pipeline {
namespace {

using R = FallbackReason;

ProviderContext context(std::vector<LocalModel> downloaded, std::vector<std::string> keys = {}) {
  ProviderContext c;
  c.downloaded = std::move(downloaded);
  c.has_key = [keys](std::string_view id) { return std::find(keys.begin(), keys.end(), id) != keys.end(); };
  return c;
}

TEST(SpeechRoute, ProviderFallback) {
  struct Row {
    const char* name;
    std::string provider;
    std::string model;
    ProviderContext ctx;
    std::optional<SpeechFallback> expected;
  };
  const LocalModel small{"whisper-small", "local.whisper"};
  const LocalModel parakeet{"parakeet-v3", "local.parakeet"};
  const Row rows[] = {
      {"automatic routing always runs", "local.auto", "x", context({}), std::nullopt},
      {"downloaded local model runs", "local.whisper", "whisper-small", context({small}), std::nullopt},
      {"missing local model falls back to another of its kind", "local.whisper", "whisper-large", context({small}),
       SpeechFallback{"local.whisper", "whisper-small", R::NotDownloaded}},
      {"cloud provider with a key runs", "cloud.deepgram", "nova", context({small}, {"cloud.deepgram"}), std::nullopt},
      {"cloud provider without a key and nothing downloaded", "cloud.deepgram", "nova", context({}), std::nullopt},
      {"cloud provider without a key falls back", "cloud.groq", "w", context({parakeet}),
       SpeechFallback{"local.parakeet", "parakeet-v3", R::NoKey}},
      {"unknown provider id", "local.nonsense", "m", context({parakeet}),
       SpeechFallback{"local.parakeet", "parakeet-v3", R::NotOnThisMac}},
      {"the configured model is preferred among the downloaded", "cloud.openai", "parakeet-v3",
       context({small, parakeet}), SpeechFallback{"local.parakeet", "parakeet-v3", R::NoKey}},
  };
  for (const auto& row : rows) {
    settings::Stt stt;
    stt.active_provider = row.provider;
    stt.active_model = row.model;
    EXPECT_EQ(speech_provider_fallback(stt, row.ctx), row.expected) << row.name;
  }
}

TEST(SpeechRoute, EffectiveSettingsReplaceForThisWorkOnly) {
  struct Row {
    const char* name;
    std::string stt_provider;
    std::string polish_provider;
    std::string polish_model;
    std::vector<TextModel> text_models;
    std::vector<ModelSubstitution> substitutions;
    std::string final_polish_model;
  };
  using K = ModelSubstitution::Kind;
  const std::vector<TextModel> gemma{{"qwen-text", "Qwen Text"}, {"gemma-4-e4b-it", "Gemma 4"}};
  const Row rows[] = {
      {"nothing to replace", "local.auto", "local.llama", "gemma-4-e4b-it", gemma, {}, "gemma-4-e4b-it"},
      {"speech without a key", "cloud.groq", "", "", gemma, {{"Groq", "Whisper Small", K::Speech, R::NoKey}}, ""},
      {"clean-up model not downloaded takes the first text model", "local.auto", "local.llama", "missing-model", gemma,
       {{"missing-model", "Qwen Text", K::Cleanup, R::NotDownloaded}}, "qwen-text"},
      {"key provider without a key prefers gemma", "local.auto", "anthropic", "claude", gemma,
       {{"Anthropic", "Gemma 4", K::Cleanup, R::NoKey}}, "gemma-4-e4b-it"},
      {"blank model: nothing", "local.auto", "openai", "  ", gemma, {}, "  "},
      {"no text model downloaded: nothing", "local.auto", "openai", "gpt", {}, {}, "gpt"},
      {"other providers are the factory's", "local.auto", "ollama", "llama3", gemma, {}, "llama3"},
  };
  for (const auto& row : rows) {
    settings::Settings s;
    s.stt.active_provider = row.stt_provider;
    s.polish.provider = row.polish_provider;
    s.polish.model = row.polish_model;
    const auto eff = effective_settings(s, context({{"whisper-small", "local.whisper"}}), row.text_models);
    EXPECT_EQ(eff.substitutions, row.substitutions) << row.name;
    EXPECT_EQ(eff.settings.polish.model, row.final_polish_model) << row.name;
    EXPECT_EQ(s.polish.model, row.polish_model) << row.name << ": the input is untouched";
  }
}

TEST(SpeechRoute, FallbackNotices) {
  using K = ModelSubstitution::Kind;
  EXPECT_EQ(fallback_notice({"Groq", "Whisper Small", K::Speech, R::NoKey}), "Using Whisper Small on this Mac — Groq has no API key");
  EXPECT_EQ(fallback_notice({"Large", "Small", K::Speech, R::NotDownloaded}), "Using Small on this Mac — Large is not downloaded");
  EXPECT_EQ(fallback_notice({"x.y", "Small", K::Speech, R::NotOnThisMac}), "Using Small — x.y is not available on this Mac");
}

TEST(SpeechRoute, TranslateTransform) {
  const auto t = translate_to_mode("de");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "translate_to");
  EXPECT_EQ(t->name, "Translate to German");
  EXPECT_EQ(t->description, "Any language in, German out");
  EXPECT_TRUE(t->builtin);
  EXPECT_FALSE(t->needs_spoken_code);
  EXPECT_TRUE(t->steps.empty());
  EXPECT_FALSE(t->model);
  EXPECT_TRUE(t->system.starts_with("Translate the text into German. This is the one case"));
  EXPECT_NE(t->system.find("on its own line starting with \"- \"; keep the greeting line"), std::string::npos);
  EXPECT_TRUE(t->system.ends_with("If the text is already in German, clean it up instead. Write the answer in German."));
  EXPECT_FALSE(translate_to_mode("xx"));
}

TEST(SpeechRoute, HistoryLanguages) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(
      "CREATE TABLE entries (id INTEGER PRIMARY KEY, language TEXT, language_low_confidence INTEGER)"));
  EXPECT_EQ(last_confident_language(*conn).value(), std::nullopt);
  EXPECT_EQ(recent_history_languages(*conn), std::vector<std::string>{});
  ASSERT_TRUE(conn->exec(
      "INSERT INTO entries (language, language_low_confidence) VALUES"
      " ('de',0),('de',0),('de',0),('en',NULL),('en',0),('en',0),('en',0),('fr',0),('fr',0),('',0),('ru',1)"));
  EXPECT_EQ(last_confident_language(*conn).value(), "fr");
  EXPECT_EQ(recent_history_languages(*conn), (std::vector<std::string>{"en", "de"}));
  ASSERT_TRUE(conn->exec("INSERT INTO entries (language) VALUES ('fr')"));
  EXPECT_EQ(recent_history_languages(*conn), (std::vector<std::string>{"en", "fr", "de"}))
      << "ties go to the most recent";
}

}  // namespace
}  // namespace vorbellix::pipeline

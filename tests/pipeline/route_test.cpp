/*
 * Decides what a dictation can actually run on, given the downloaded models and stored keys, and
 * which languages guide it. The first half covers replacements: a speech or text model that cannot
 * run gives way to a downloaded one, with a notice giving the reason. The second half reads
 * languages from the history, the latest hint and the keyboard, and feeds them into the route for
 * automatic engine choice. The last test ends the chain with either an engine or the sentence
 * shown when none fits. Tests built on InstalledModels put models on disk and clear them between
 * rows.
 */
#include "pipeline/route.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "pipeline/shared_state.hpp"
#include "stt/installed_models.hpp"

namespace vorbellix::pipeline {
namespace {

using R = FallbackReason;

// The key list is copied into the callback, so the returned value can outlive the argument. With
// no list given, each provider counts as having no key.
ProviderAvailability context(std::vector<LocalModel> downloaded, std::vector<std::string> keys = {}) {
  ProviderAvailability c;
  c.downloaded = std::move(downloaded);
  c.has_key = [keys](std::string_view id) { return std::find(keys.begin(), keys.end(), id) != keys.end(); };
  return c;
}

// No result means the configured provider is left as it is. That covers two different cases: it
// can run, or nothing is downloaded that could replace it, as in the row with neither a key nor a
// model.
TEST(SpeechRoute, ProviderFallback) {
  struct Row {
    const char* name;
    std::string provider;
    std::string model;
    ProviderAvailability ctx;
    std::optional<SpeechFallback> expected;
  };
  const LocalModel small{"whisper-small", "local.whisper"};
  const LocalModel parakeet{"parakeet-v3", "local.parakeet"};
  // In the last row Whisper Small is listed first, but the configured model name matches the
  // downloaded Parakeet, so the match wins over list order. The reason follows the kind of
  // provider: a missing local file, a missing key, or an id that is not known.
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

// Works out replacements for one piece of work and returns them in a copy of the settings. The
// saved choice has to stay, so that it takes effect again once the model or key is there; the last
// check of each row guards that.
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
  // Gemma is second on purpose, which separates two rules: a missing local model takes the first
  // entry, Qwen, while a provider without a key takes Gemma from behind it.
  const std::vector<TextModel> gemma{{"qwen-text", "Qwen Text"}, {"gemma-4-e4b-it", "Gemma 4"}};
  // A blank clean-up model means there is nothing to replace, and the two spaces come back
  // unchanged. ollama is left alone too, although its model is not among the text models.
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
    // The context holds one Whisper model and no keys, so a provider that needs a key cannot run
    // in these rows.
    const auto eff = effective_settings(s, context({{"whisper-small", "local.whisper"}}), row.text_models);
    EXPECT_EQ(eff.substitutions, row.substitutions) << row.name;
    EXPECT_EQ(eff.settings.polish.model, row.final_polish_model) << row.name;
    EXPECT_EQ(s.polish.model, row.polish_model) << row.name << ": the input is untouched";
  }
}

// The wording depends on the reason. Where the provider is not available here, "on this computer"
// moves to the end of the sentence, so it is not said twice.
TEST(SpeechRoute, FallbackNotices) {
  using K = ModelSubstitution::Kind;
  EXPECT_EQ(fallback_notice({"Groq", "Whisper Small", K::Speech, R::NoKey}), "Using Whisper Small on this computer — Groq has no API key");
  EXPECT_EQ(fallback_notice({"Large", "Small", K::Speech, R::NotDownloaded}), "Using Small on this computer — Large is not downloaded");
  EXPECT_EQ(fallback_notice({"x.y", "Small", K::Speech, R::NotOnThisMac}), "Using Small — x.y is not available on this computer");
}

// The transform is made from a language code, and the language's English name is put into its
// name, description and prompt. It sets no model of its own, so the one in the settings is used. A
// code that is not known gives no transform at all.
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
  // An empty history is a successful query with no language in it, not an error.
  EXPECT_EQ(last_confident_language(*conn).value(), std::nullopt);
  EXPECT_EQ(recent_history_languages(*conn), std::vector<std::string>{});
  ASSERT_TRUE(conn->exec(
      "INSERT INTO entries (language, language_low_confidence) VALUES"
      " ('de',0),('de',0),('de',0),('en',NULL),('en',0),('en',0),('en',0),('fr',0),('fr',0),('',0),('ru',1)"));
  // The newest row, ru, is of low confidence and the one before it has no language, so the search
  // goes back to fr.
  EXPECT_EQ(last_confident_language(*conn).value(), "fr");
  // en has four entries, counting the one with no confidence value, and de has three. The two for
  // fr are too few to be listed.
  EXPECT_EQ(recent_history_languages(*conn), (std::vector<std::string>{"en", "de"}));
  // The third fr entry brings it into the list. Its confidence is left NULL, which counts as
  // confident. It now ties with de at three and goes first because it is newer.
  ASSERT_TRUE(conn->exec("INSERT INTO entries (language) VALUES ('fr')"));
  EXPECT_EQ(recent_history_languages(*conn), (std::vector<std::string>{"en", "fr", "de"}))
      << "ties go to the most recent";
}

using stt::testing::InstalledModels;

// A history of entries (language, low confidence) in the state's history slot, oldest first.
using Entries = std::vector<std::pair<std::string, int>>;
// Ids grow with each insert, so the order of the rows decides which entry is newest. The
// connection is moved into the state at the end, once it is filled.
void fill_history(SharedState& state, const Entries& rows) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE entries (id INTEGER PRIMARY KEY, language TEXT, language_low_confidence INTEGER)"));
  for (const auto& [language, low] : rows) {
    auto stmt = conn->prepare("INSERT INTO entries (language, language_low_confidence) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all({language, std::int64_t{low}}));
    ASSERT_TRUE(stmt->execute());
  }
  **state.history.lock() = history::HistoryDb{nullptr, std::move(*conn)};
}

using Strings = std::vector<std::string>;
using Text = std::optional<std::string>;

// Recent languages are those used most in the history, with the latest hint added at the end if it
// is not listed yet. The keyboard language is confirmed only if it equals the hint or, without a
// hint, the first of the list, and only if a priming sentence exists for it.
TEST(SpeechRoute, RecentLanguagesAndTheConfirmedKeyboardLanguage) {
  // Five entries for en and three for de, mixed so that the order of the result can only come from
  // the counts.
  const Entries en5de3{{"en", 0}, {"de", 0}, {"en", 0}, {"de", 0}, {"en", 0}, {"de", 0}, {"en", 0}, {"en", 0}};
  struct Row {
    const char* name;
    std::optional<Entries> history;  // none: no history connection
    Text hint;
    Text keyboard;
    Strings recent;
    Text confirmed;
  };
  // In the third row the keyboard says en, the most used language, but the hint is fr. The hint
  // decides, so nothing is confirmed.
  const Row rows[] = {
      {"history only; the keyboard matches the most used", en5de3, {}, "en", {"en", "de"}, "en"},
      {"a hint not in the list goes last and is what the keyboard must match", en5de3, "fr", "fr", {"en", "de", "fr"}, "fr"},
      {"the hint beats the most used language", en5de3, "fr", "en", {"en", "de", "fr"}, {}},
      {"a hint already listed is not repeated", en5de3, "de", "de", {"en", "de"}, "de"},
      {"a language without a priming sentence is never confirmed", en5de3, "nl", "nl", {"en", "de", "nl"}, {}},
      {"no keyboard language", en5de3, {}, {}, {"en", "de"}, {}},
      {"no history and no hint", std::nullopt, {}, "en", {}, {}},
      {"no history, a hint", std::nullopt, "de", "de", {"de"}, "de"},
  };
  for (const auto& row : rows) {
    SharedState state{settings::Settings{}};
    // When this is skipped the state has no history connection, and the list must then hold just
    // the hint, if there is one.
    if (row.history) fill_history(state, *row.history);
    **state.dictation.latest_language.lock() = row.hint;
    (*state.front.front_app.lock())->input_language = row.keyboard;
    const Strings recent = recent_languages(state);
    EXPECT_EQ(recent, row.recent) << row.name;
    EXPECT_EQ(confirmed_keyboard_language(state, recent), row.confirmed) << row.name;
  }
}

using PlanSpeechRoute = InstalledModels;

// A route exists only where there is something to choose between: the automatic provider and at
// least one model that is not Whisper. Installed Whisper models alone give none.
TEST_F(PlanSpeechRoute, OnlyTheAutomaticProviderWithMoreThanWhisperHasARoute) {
  struct Row {
    const char* name;
    std::string provider;
    Strings installed;
    bool route;
  };
  const Row rows[] = {
      {"another provider", "local.parakeet", {"parakeet-ultra"}, false},
      {"nothing downloaded", "local.auto", {}, false},
      {"Whisper models only", "local.auto", {"whisper-small", "whisper-base"}, false},
      {"a Parakeet model", "local.auto", {"whisper-small", "parakeet-ultra"}, true},
  };
  for (const auto& row : rows) {
    for (const auto& id : row.installed) install(id);
    settings::Settings s;
    s.stt.active_provider = row.provider;
    SharedState state{s};
    EXPECT_EQ(plan_speech_route(state, s).has_value(), row.route) << row.name;
    // Without this, the model installed for the first row would still be on disk for "nothing
    // downloaded", and that row would find it.
    std::filesystem::remove_all(home.data_home());
  }
}

// The model is installed once, as each row needs the same one. What changes is where the previous
// language comes from: the kept confident one first, then the newest confident history entry, then
// nothing.
TEST_F(PlanSpeechRoute, TheRouteCarriesTheLanguagesAndTheSignals) {
  install("parakeet-ultra");
  settings::Settings s;
  s.stt.active_provider = "local.auto";
  s.stt.languages = {"de", "en"};
  struct Row {
    const char* name;
    Text confident;
    Entries history;
    Text previous;
  };
  // An empty string falls through to the history just like a missing value. In the second row ru
  // is newer than it but of low confidence, so it is skipped.
  const Row rows[] = {
      {"the kept confident language", "fr", {{"it", 0}}, "fr"},
      {"else the newest confident one of the history", {}, {{"it", 0}, {"ru", 1}}, "it"},
      {"an empty kept language counts as none", "", {{"it", 0}}, "it"},
      {"neither", {}, {{"ru", 1}}, {}},
  };
  for (const auto& row : rows) {
    SharedState state{s};
    fill_history(state, row.history);
    **state.dictation.confident_language.lock() = row.confident;
    (*state.front.front_app.lock())->input_language = "pl";
    **state.press.piece_language.lock() = "es";
    // The kept, keyboard and piece languages all differ, so a value that landed in the wrong field
    // of the route would show.
    const auto route = plan_speech_route(state, s);
    ASSERT_TRUE(route) << row.name;
    EXPECT_EQ(route->languages(), (Strings{"de", "en"})) << row.name;
    EXPECT_EQ(route->previous_language, row.previous) << row.name;
    EXPECT_EQ(route->keyboard_language, "pl") << row.name;
    EXPECT_EQ(route->dictation_language, "es") << row.name;
    // Must hold before front() is read, which is undefined on an empty list.
    ASSERT_FALSE(route->auto_route.engines.empty()) << row.name;
    EXPECT_EQ(route->auto_route.engines.front().first, stt::EngineChoice::Ultra) << row.name;
  }
}

using NoSpeechEngine = InstalledModels;

// The result is either an engine ready to use or a sentence that tells the user what to download.
// Parakeet cannot transcribe Japanese, so a downloaded Whisper model takes over even though
// Parakeet is the configured provider; with no Whisper the sentence names the language and the
// remedy.
TEST_F(NoSpeechEngine, ALocalModelThatCannotTranscribeTheLanguageGivesWayToWhisper) {
  const LocalModel parakeet{"parakeet-tdt-0.6b-v3", "local.parakeet"};
  const LocalModel whisper{"whisper-small", "local.whisper"};
  struct Row {
    const char* name;
    std::string provider;
    Text language;
    std::vector<LocalModel> downloaded;
    std::string engine;   // the engine's id, or
    std::string message;  // the sentence
  };
  // Region tags are cut to their base with either separator: ja_JP is still Japanese and goes to
  // Whisper, de-AT counts as German and stays with Parakeet. With no language there is nothing to
  // rule the configured engine out.
  const Row rows[] = {
      {"a language the model lacks, no Whisper", "local.parakeet", "ja", {parakeet}, "",
       "Parakeet TDT 0.6B v3 does not recognise this language (ja). Download a Whisper model in Settings"},
      {"a language the model lacks, Whisper downloaded", "local.parakeet", "ja_JP", {parakeet, whisper}, "local.whisper", ""},
      {"the base of a region tag is in the list", "local.parakeet", "de-AT", {parakeet}, "local.parakeet", ""},
      {"no language: the configured engine", "local.parakeet", {}, {parakeet}, "local.parakeet", ""},
      {"automatic with nothing downloaded", "local.auto", "de", {}, "",
       "No speech model that runs on this computer is downloaded. Download Parakeet TDT 0.6B v3 in Settings"},
  };
  for (const auto& row : rows) {
    // The same models go on disk and into the context passed below, so that both views of what is
    // downloaded agree.
    for (const auto& m : row.downloaded) install(m.id);
    settings::Settings s;
    s.stt.active_provider = row.provider;
    s.stt.active_model = "parakeet-tdt-0.6b-v3";
    const auto found = no_speech_engine_message(speech, s, row.language, context(row.downloaded));
    // An empty engine id marks a row that expects the sentence. The kind of result is asserted
    // before it is read, because std::get throws on the wrong one.
    if (row.engine.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(found)) << row.name;
      EXPECT_EQ(std::get<std::string>(found), row.message) << row.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<stt::SttEngine>>(found)) << row.name;
      EXPECT_EQ(std::get<std::shared_ptr<stt::SttEngine>>(found)->id(), row.engine) << row.name;
    }
    // Clears the models so that the last row, with nothing downloaded, does not find those of
    // earlier rows.
    std::filesystem::remove_all(home.data_home());
  }
}

}  // namespace
}  // namespace vorbellix::pipeline

/*
 * Checks how transcribe handles one dictation, first with an engine named by the request and then
 * through a router. The early tables cover plain functions for language decisions, tags and
 * scripts. The NamedSession fixture then scripts an engine's answers, calls transcribe and reads
 * back the options the engine was given, the language that came out and the messages logged. The
 * last test puts a fake Router in place of the engine and checks that its outcome passes through.
 * No audio is recognised, because the replies are set before the call.
 */
#include "pipeline/session.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fake_engine.hpp"
#include "stt/local/whisper_priming.hpp"
#include "stt/route.hpp"

namespace vorbellix::pipeline::session {
namespace {

using testing::ScriptedEngine;

TEST(LanguageDecision, PrimaryLanguageAndConfidence) {
  struct Row {
    const char* name;
    LanguageDecision decision;
    std::string primary;
    bool low;
  };
  // Low confidence follows the kind of decision in these rows: Heard at 0.8 is not low, while
  // Unscored is low without holding a score.
  const std::vector<Row> rows = {
      {"fixed", Fixed{"de"}, "de", false},
      {"confident", Confident{"en", 0.95f}, "en", false},
      {"uncertain gives its top", Uncertain{"fr", "it", 0.4f}, "fr", true},
      {"heard", Heard{"ko", 0.8f}, "ko", false},
      {"unscored gives its guess", Unscored{"pl", std::nullopt}, "pl", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(primary_language(r.decision), r.primary) << r.name;
    EXPECT_EQ(is_low_confidence(r.decision), r.low) << r.name;
  }
}

TEST(LanguageTags, ScriptAndPriming) {
  using stt::route::Script;
  EXPECT_EQ(stt::route::script_of_language("uk-UA"), Script::Cyrillic);
  EXPECT_EQ(stt::route::script_of_language("yue"), Script::Han);
  EXPECT_EQ(stt::route::script_of_language("ja"), Script::Japanese);
  EXPECT_EQ(stt::route::script_of_language("th"), Script::Thai);
  EXPECT_EQ(stt::route::script_of_language("rus"), Script::Other);
  EXPECT_EQ(stt::route::script_of_language("de"), Script::Other);
  namespace wp = stt::local::whisper_priming;
  EXPECT_TRUE(wp::priming_prompt("tr"));
  EXPECT_FALSE(wp::priming_prompt("en-US"));
  // The missing prompt for nl matters below, where sessions in nl are expected to report no style
  // sample.
  EXPECT_FALSE(wp::priming_prompt("nl"));
}

TEST(LanguageFromScript, PicksByLetters) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> hint;
    std::vector<std::string> languages;
    std::optional<std::string> want;
  };
  // Telling letters decide among Cyrillic languages: і, ї and є outvote the listed ru, while э, ъ
  // and ё turn a listed uk into ru but leave bg in place. "привет мир" has no such letters, so the
  // list decides. "ab αβ" counts 2 against 2, and Latin, the earlier script, keeps the win
  // although el is listed first.
  const std::vector<Row> rows = {
      {"more Ukrainian letters", "Привіт, як справи? Їжак і є", std::nullopt, {"ru", "en"}, "uk"},
      {"equal counts take the listed Cyrillic language", "привет мир", std::nullopt, {"ru", "en"}, "ru"},
      {"listed language of another Cyrillic tongue stays", "это съёмка", std::nullopt, {"bg"}, "bg"},
      {"no Cyrillic language listed: the letter choice", "это съёмка", std::nullopt, {"en"}, "ru"},
      {"listed uk but Russian letters", "это съёмка", std::nullopt, {"uk"}, "ru"},
      {"kanji only: first Han language", "東京大学", std::nullopt, {"en", "zh-TW"}, "zh-TW"},
      {"kanji only, none listed", "東京大学", std::nullopt, {"en"}, "zh"},
      {"one kana makes it Japanese", "東京大学の", std::nullopt, {"zh", "en"}, "ja"},
      {"kana with a Japanese tag", "東京の", std::nullopt, {"ja-JP"}, "ja-JP"},
      {"no letters", "123, 456!", std::nullopt, {"en"}, std::nullopt},
      {"Latin takes the first Latin language, hint first", "bonjour", "fr", {"de"}, "fr"},
      {"Latin without a list", "hallo", std::nullopt, {}, "en"},
      {"later script needs a larger count", "ab αβ", std::nullopt, {"el", "de"}, "de"},
      {"Hangul default", "안녕하세요", std::nullopt, {}, "ko"},
  };
  for (const auto& r : rows) EXPECT_EQ(language_from_script(r.text, r.hint, r.languages), r.want) << r.name;
}

class NamedSession : public ::testing::Test {
 protected:
  TranscriptionRequest request() {
    TranscriptionRequest r;
    r.samples.assign(16000, 0.1f);
    // Takes the engine held at this moment, so a test that replaces engine has to build a new
    // request afterwards. Settings go by pointer, so later changes to them show through.
    r.engine_mode = NamedEngine{engine};
    r.settings = &settings;
    return r;
  }
  // at() throws when there was no such call, which fails the test instead of reading past the end.
  std::optional<std::string> asked(std::size_t call) const { return engine->calls.at(call).options.language; }

  settings::Settings settings;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  core::log::Capture log;
};

TEST_F(NamedSession, FixedLanguageModeOverSettings) {
  settings.stt.language = "fr";
  // The engine reports no language, so the de in the result is the one that was asked for.
  engine->answer("hallo welt", std::nullopt);
  auto r = request();
  r.mode_language = "de";
  auto out = transcribe(r);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(engine->calls.size(), 1u);
  EXPECT_EQ(asked(0), "de");
  EXPECT_EQ(out->language, "de");
  EXPECT_TRUE(out->style_sample);
  EXPECT_FALSE(out->routing);
  // Without the mode, the speech section's language; a language with no priming sentence gives no style.
  settings.stt.language = "nl";
  // Empties the record so that asked(0) means the decode that follows.
  engine->calls.clear();
  out = transcribe(request());
  EXPECT_EQ(asked(0), "nl");
  EXPECT_FALSE(out->style_sample);
}

TEST_F(NamedSession, HintAcceptedOrDecodedAgain) {
  struct Row {
    const char* name;
    std::string engine_id;
    std::string hint;
    std::optional<std::string> reported;
    std::size_t decodes;
    bool style;
  };
  // From local.whisper the report has to equal the hint; pt or none leads to a second decode
  // without a language, whose result has no style sample. The nl hint is accepted after one decode
  // but has no sentence to prime with, so style is false there as well. The cloud.groq row is
  // decoded once although it reports pt.
  const std::vector<Row> rows = {
      {"whisper reports the hint", "local.whisper", "es", "es", 1, true},
      {"hint without a priming sentence", "local.whisper", "nl", "nl", 1, false},
      {"whisper reports another language", "local.whisper", "es", "pt", 2, false},
      {"whisper reports none", "local.whisper", "es", std::nullopt, 2, false},
      {"another engine is taken as it is", "cloud.groq", "es", "pt", 1, false},
  };
  for (const auto& row : rows) {
    engine = std::make_shared<ScriptedEngine>(row.engine_id);
    engine->answer("hola", row.reported);
    // The capture lasts for the whole test, so messages of earlier rows must go before this row's
    // are searched.
    log.clear();
    auto r = request();
    r.named_hint = row.hint;
    auto out = transcribe(r);
    ASSERT_TRUE(out) << row.name;
    ASSERT_EQ(engine->calls.size(), row.decodes) << row.name;
    EXPECT_EQ(asked(0), row.hint) << row.name;
    EXPECT_EQ(out->style_sample, row.style) << row.name;
    if (row.decodes == 2) {
      EXPECT_EQ(asked(1), std::nullopt) << row.name;
      const std::string detected = row.reported ? "Some(\"" + *row.reported + "\")" : "None";
      EXPECT_TRUE(log.contains(core::log::Level::Info, "expected es, detected " + detected +
                                                           "; decoding again without the style sample"))
          << row.name;
    }
  }
}

TEST_F(NamedSession, ResultOutsideRecentLanguagesIsDecodedOnceMore) {
  engine->answer("ciao", "it");
  engine->answer("ciao", "fr");  // the second decode's own report does not count
  auto r = request();
  // The first entry is the language of the second decode, and it is also the result although that
  // decode reports fr.
  r.named_languages = {"en", "de"};
  auto out = transcribe(r);
  ASSERT_TRUE(out);
  ASSERT_EQ(engine->calls.size(), 2u);
  EXPECT_EQ(asked(0), std::nullopt);
  EXPECT_EQ(asked(1), "en");
  EXPECT_EQ(out->language, "en");
  EXPECT_TRUE(out->style_sample);
  EXPECT_TRUE(log.contains(core::log::Level::Info,
                           "detected Some(\"it\"), which is not one of [\"en\", \"de\"]; decoding again as en"));
}

TEST_F(NamedSession, LanguageFromTextWhenEngineReportsNone) {
  engine->answer("Добрий день, їжак", std::nullopt);
  auto r = request();
  // uk is returned although the recent languages are ru and en: ї occurs in the text and no letter
  // points to ru.
  r.named_languages = {"ru", "en"};
  auto out = transcribe(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->language, "uk");
}

TEST_F(NamedSession, TranslationOnlyWhenTheEngineCan) {
  settings.stt.translate_to_english = true;
  settings.stt.language = "de";
  engine->answer("hello", "en");
  auto out = transcribe(request());
  ASSERT_TRUE(out);
  EXPECT_FALSE(engine->calls.at(0).options.translate);
  EXPECT_TRUE(log.contains(core::log::Level::Warn,
                           "local.whisper cannot translate; transcribing in the source language instead"));

  auto translating = std::make_shared<ScriptedEngine>("cloud.openai", true);
  translating->answer("hello", "en");
  auto r = request();
  r.engine_mode = NamedEngine{translating};
  ASSERT_TRUE(transcribe(r));
  EXPECT_TRUE(translating->calls.at(0).options.translate);
}

TEST_F(NamedSession, PromptTermsAndErrors) {
  settings.dictionary.terms = {{"Figma", {}}, {"Kubernetes", {}}};
  engine->fail(stt::SttError::network("connection reset"));
  auto out = transcribe(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, stt::SttError::Kind::Network);
  EXPECT_EQ(engine->calls.at(0).options.vocabulary, (std::vector<std::string>{"Figma", "Kubernetes"}));

  settings.dictionary.enabled = false;
  // A fresh engine starts without the earlier call, so calls.at(0) below belongs to the session
  // with the dictionary off. The terms stay in the settings; the enabled flag alone keeps them
  // out.
  engine = std::make_shared<ScriptedEngine>();
  engine->answer("x", "en");
  ASSERT_TRUE(transcribe(request()));
  EXPECT_TRUE(engine->calls.at(0).options.vocabulary.empty());
}

class ScriptedSessionRouter : public Router {
 public:
  // Records the candidates and hands back a copy of outcome, so a test sets outcome first.
  core::Result<TranscriptionOutcome, stt::SttError> transcribe_automatic(const TranscriptionRequest& r) override {
    seen_candidates = r.candidate_languages;
    return outcome;
  }
  TranscriptionOutcome outcome;
  std::vector<std::string> seen_candidates;
};

TEST(AutoSession, RouterDecodesAndNeedsToExist) {
  settings::Settings settings;
  TranscriptionRequest r;
  r.settings = &settings;
  r.engine_mode = AutoRouting{true};
  r.samples.assign(100, 0.0f);
  // No router is set yet, and the automatic mode answers that with an error value.
  auto missing = transcribe(r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "provider error: automatic speech routing is not available");

  auto router = std::make_shared<ScriptedSessionRouter>();
  router->outcome.transcript.text = "hallo hello";
  Routing routing;
  routing.runs = {{"de", "hallo", 0, 500, 3}, {"en", "hello", 500, 900, 3}};
  routing.decision = Confident{"de", 0.95f};
  router->outcome.routing = routing;
  r.router = router;
  r.candidate_languages = {"de", "en"};
  auto out = transcribe(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(router->seen_candidates, r.candidate_languages);
  ASSERT_TRUE(out->routing);
  EXPECT_EQ(out->routing->runs.size(), 2u);
}

}  // namespace
}  // namespace vorbellix::pipeline::session

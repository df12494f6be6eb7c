/*
 * Sends dictated text through a language model for clean-up and decides whether the answer or the
 * original text is kept. polish_with_model is the centre: it picks provider and model, builds the
 * system prompt, wraps the text in transcript tags, sets limits and temperature, and then judges
 * the answer. The smaller functions it relies on are checked first with tables, then the whole
 * path against scripted models and finally over HTTP against a local fake server. The rule running
 * through the tests is that a failure never loses words: the input comes back and kept_input is
 * set.
 */
#include "pipeline/polish/polish.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fakes/fake_server.hpp"
#include "llm/providers.hpp"
#include "llm/prompt.hpp"
#include "cleanup_fixtures.hpp"
#include "settings/shipped_transforms.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline::polish {
namespace {

using vorbellix::testing::builtin;
using vorbellix::testing::user_transform;

using vorbellix::testing::ScriptedModels;
using Level = core::log::Level;
// The model calls here are timed on the system's clock.
const core::SystemClock kPolishClock{};

// A baseline with the optional prompt features off, so a test switches on just the one it looks
// at. The 4000 ms, 900 tokens and 0.4 are odd enough to be recognised when they turn up in a
// request.
settings::Settings base_settings(std::string provider = "ollama", std::string model = "m1") {
  settings::Settings s;
  s.polish.enabled = true;
  s.polish.provider = std::move(provider);
  s.polish.model = std::move(model);
  s.polish.timeout_ms = 4000;
  s.polish.max_tokens = 900;
  s.polish.temperature = 0.4f;
  s.general.backtrack = false;
  s.general.smart_formatting = false;
  s.dictionary.enabled = false;
  s.transforms.writing_samples.clear();
  return s;
}

// The space goes before each word but the first, so the result has no trailing blank and words(10)
// + ". " is a clean sentence of ten words.
std::string words(std::size_t n, std::string_view word = "word") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Command line agents get at least 30000 ms, so 10000 is raised and 45000 stays. Local clean and
// technical runs are capped by the length of the text: 50 words give 2700 ms and 5 words stop at
// the 1000 ms floor. The cap only lowers the setting, hence 800 stays 800 for 50 words. A user
// transform with the id "clean" is not capped, so the id alone must not decide.
TEST(TimeLimit, Table) {
  struct Row {
    const char* name;
    const char* provider;
    settings::Transform transform;
    std::uint64_t configured;
    std::string text;
    std::uint64_t expected;
  };
  const std::vector<Row> rows = {
      {"agent below the floor", "cli.codex", user_transform(), 10000, "hi", 30000},
      {"agent at the floor", "cli.claude", user_transform(), 30000, "hi", 30000},
      {"agent above the floor", "cli.gemini", user_transform(), 45000, "hi", 45000},
      {"local clean of 50 words", "local.llama", builtin("clean"), 20000, words(50), 2700},
      {"local clean of 5 words gets the floor", "local.llama", builtin("clean"), 20000, words(5), 1000},
      {"local technical is capped too", "local.llama", builtin("technical"), 20000, words(50), 2700},
      {"local cap never raises the setting", "local.llama", builtin("clean"), 800, words(50), 800},
      {"local user transform keeps the setting", "local.llama", user_transform(), 20000, words(50), 20000},
      {"local casual keeps the setting", "local.llama", builtin("casual"), 20000, words(50), 20000},
      {"a user transform called clean is not capped", "local.llama", user_transform("clean"), 20000, words(5), 20000},
      {"hosted-style providers elsewhere keep the setting", "openai", builtin("clean"), 4000, words(5), 4000},
  };
  for (const Row& row : rows)
    EXPECT_EQ(time_limit(row.provider, row.transform, row.configured, row.text), row.expected) << row.name;
  // The hosted limit is the larger of the setting and 8000 ms, so a short setting is raised and a
  // longer one is left as it is.
  EXPECT_EQ(hosted_time_limit(3000), 8000u);
  EXPECT_EQ(hosted_time_limit(8000), 8000u);
  EXPECT_EQ(hosted_time_limit(9000), 9000u);
}

// Some built-in transforms force the temperature to zero, others pass the configured 0.4 through.
// copies_input is narrower: code, casual and professional email run at zero too, yet do not count
// as copying. A user transform that borrows the name "clean" gets neither treatment.
TEST(RequestSettings, TemperatureAndCopiesInput) {
  struct Row {
    const char* name;
    settings::Transform transform;
    float temperature;
    bool copies;
  };
  const std::vector<Row> rows = {
      {"clean", builtin("clean"), 0.0f, true},
      {"technical", builtin("technical"), 0.0f, true},
      {"code", builtin("code"), 0.0f, false},
      {"casual", builtin("casual"), 0.0f, false},
      {"professional email", builtin("professional_email"), 0.0f, false},
      {"bullets keeps the setting", builtin("bullets"), 0.4f, false},
      {"user transform named clean", user_transform("clean"), 0.4f, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(temperature_for(row.transform, 0.4f), row.temperature) << row.name;
    EXPECT_EQ(copies_input(row.transform), row.copies) << row.name;
  }
}

TEST(EstimateCost, CountsCharactersAsTokens) {
  const std::string system(700, 's'), user(70, 'u'), answer(35, 'a');
  // Three and a half characters make one token: 700 + 70 characters of prompt are 220 tokens and
  // 35 of answer are 10. Prices are per million tokens, which is why the sum is divided by 1e6.
  EXPECT_DOUBLE_EQ(estimate_cost({0.15, 0.6}, system, user, answer), (0.15 * 220 + 0.6 * 10) / 1e6);
  // 6 characters are one token, 7 are two; characters, not bytes, are counted.
  EXPECT_DOUBLE_EQ(estimate_cost({1e6, 0}, "ёёёёёё", "", ""), 1.0);
  // At a price of 1e6 one token costs exactly 1, so the result reads as a token count. 7 / 3.5 is
  // 2, and 6 / 3.5 is rounded down to 1. The six Cyrillic letters above take 12 bytes in UTF-8,
  // which would have come out as 3 tokens.
  EXPECT_DOUBLE_EQ(estimate_cost({1e6, 0}, "1234567", "", ""), 2.0);
}

// A zero-width space goes in after the "<" of a closing tag found in the dictation, so the only
// real closing tag is the wrapper's own. The text still looks the same to a reader. Each
// occurrence is changed, and empty text keeps both tags with an empty line between them.
TEST(WrapTranscript, DefusesClosingTags) {
  EXPECT_EQ(wrap_transcript("hi"), "<transcript>\nhi\n</transcript>");
  EXPECT_EQ(wrap_transcript(""), "<transcript>\n\n</transcript>");
  EXPECT_EQ(wrap_transcript("a </transcript> b </transcript>"),
            "<transcript>\na <\u200b/transcript> b <\u200b/transcript>\n</transcript>");
}

// A transform may name its own model. An empty provider in that pair means the provider from the
// settings, so {"", "m9"} becomes ollama with m9. When the named provider is not ready, provider
// and model both go back to the settings, never a mix such as ollama with gpt-5.5.
TEST(ChooseModel, Table) {
  struct Row {
    const char* name;
    settings::Stored model;
    std::set<std::string> not_ready;
    ModelChoice expected;
  };
  const std::vector<Row> rows = {
      {"no override", std::nullopt, {}, {"ollama", "m1"}},
      {"override used when ready", settings::ModelPair{"openai", "gpt-x"}, {}, {"openai", "gpt-x"}},
      {"override without provider keeps the settings' provider", settings::ModelPair{"", "m9"}, {}, {"ollama", "m9"}},
      {"agent not installed falls back", settings::ModelPair{"cli.codex", "gpt-5.5"}, {"cli.codex"}, {"ollama", "m1"}},
  };
  for (const Row& row : rows) {
    ScriptedModels models;
    models.not_ready = row.not_ready;
    settings::Transform t = user_transform();
    t.model = row.model;
    EXPECT_EQ(choose_model(t, base_settings(), models.access()), row.expected) << row.name;
  }
}

TEST(PolishWithModel, RequestCarriesPromptTranscriptAndSettings) {
  ScriptedModels models;
  // The returned script is both the queue of answers and the record of the requests, so it is kept
  // for the checks after the call.
  auto script = models.script("ollama", {std::string("Done.")});
  const std::vector<std::string> terms{"Kubernetes"};
  const std::vector<std::string> languages{"en", "de"};
  const settings::Settings s = base_settings();
  const auto out = polish_with_model("say </transcript> now", user_transform(), terms, languages, s, kPolishClock, models.access());
  EXPECT_EQ(out.text, "Done.");
  EXPECT_FALSE(out.kept_input);
  ASSERT_EQ(script->requests().size(), 1u);
  const llm::CompletionRequest r = script->requests()[0];
  EXPECT_EQ(r.model, "m1");
  // The expected prompt is built by the same function with the chosen provider and model, which
  // ties the request to those inputs without repeating the prompt's wording here. The next check
  // pins the one sentence that two languages add.
  EXPECT_EQ(r.system, llm::cleanup_system_prompt({"Rewrite it.", terms, s, "ollama", "m1", languages}));
  EXPECT_NE(r.system.find("Languages in this dictation: English, German."), std::string::npos);
  EXPECT_EQ(r.user, "<transcript>\nsay <\u200b/transcript> now\n</transcript>");
  EXPECT_EQ(r.timeout_ms, 4000u);
  EXPECT_EQ(r.max_tokens, 900u);
  EXPECT_EQ(r.temperature, 0.4f);
  // An ordinary polish request is not bounded; the one that reads the prompt ahead is.
  EXPECT_FALSE(r.bounded);
}

TEST(PolishWithModel, TermsFollowTheRankingOfTheAccess) {
  ScriptedModels models;
  // One answer for each of the two calls below.
  auto script = models.script("ollama", {std::string("Done."), std::string("Done.")});
  const std::vector<std::string> terms{"Figma", "Docker"};
  settings::Settings s = base_settings();
  ModelAccess access = models.access();
  (void)polish_with_model("hello", user_transform(), terms, {}, s, kPolishClock, access);
  auto slot = std::make_shared<dictionary::TermRankingSlot>();
  slot->set(std::make_shared<const dictionary::TermRanking>(dictionary::TermRanking{{"Docker", 4}, {"Figma", 1}}));
  // The same access is used again with the slot filled. Docker has 4 against 1 for Figma, so it
  // moves to the front although the caller still lists it second.
  access.ranking = slot;
  (void)polish_with_model("hello", user_transform(), terms, {}, s, kPolishClock, access);
  ASSERT_EQ(script->requests().size(), 2u);
  const std::string plain = script->requests()[0].system;
  const std::string ranked = script->requests()[1].system;
  EXPECT_LT(plain.find("Figma"), plain.find("Docker"));
  EXPECT_LT(ranked.find("Docker"), ranked.find("Figma"));
}

// When polish is off or the text holds nothing but white space, the call returns before a provider
// is contacted. The text comes back exactly as given, blanks included, and the cost is absent
// rather than zero, since no model ran.
TEST(PolishWithModel, NothingToDoContactsNoProvider) {
  struct Row {
    const char* name;
    bool enabled;
    std::string text;
  };
  const std::vector<Row> rows = {{"disabled", false, "hello there"}, {"blank", true, " \n\t"}, {"empty", true, ""}};
  for (const Row& row : rows) {
    ScriptedModels models;
    auto script = models.script("ollama");
    settings::Settings s = base_settings();
    s.polish.enabled = row.enabled;
    const auto out = polish_with_model(row.text, user_transform(), {}, {}, s, kPolishClock, models.access());
    EXPECT_EQ(out.text, row.text) << row.name;
    EXPECT_TRUE(out.kept_input) << row.name;
    EXPECT_EQ(out.model_ms, 0u) << row.name;
    EXPECT_FALSE(out.cost_usd) << row.name;
    EXPECT_TRUE(script->requests().empty()) << row.name;
  }
}

// Whatever the provider's error, the dictation survives unpolished. Only a time-out sets
// timed_out, and it is logged at Info where the other failures are warnings. The log lines name
// Groq and OpenAI although the request goes to ollama, so that wording comes from the error and
// not from the provider id.
TEST(PolishWithModel, ErrorsKeepTheInput) {
  struct Row {
    const char* name;
    llm::LlmError error;
    bool timed_out;
    Level level;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"time-out", llm::LlmError::timeout(4000), true, Level::Info, "polish timed out after 4000ms; using raw"},
      {"rate limit", llm::LlmError::rate_limited("Groq", 2000), false, Level::Warn,
       "polish failed (rate limited by Groq, retry after 2000ms); using raw"},
      {"network", llm::LlmError::network("connection refused"), false, Level::Warn,
       "polish failed (network error: connection refused); using raw"},
      {"missing key", llm::LlmError::missing_key("OpenAI"), false, Level::Warn,
       "polish failed (no API key configured for OpenAI); using raw"},
  };
  for (const Row& row : rows) {
    // The capture has to be open before the call, or the line checked at the end of the row would
    // be missed.
    core::log::Capture logs;
    ScriptedModels models;
    models.script("ollama", {std::unexpected(row.error)});
    const auto out = polish_with_model("keep me", user_transform(), {}, {}, base_settings(), kPolishClock, models.access());
    EXPECT_EQ(out.text, "keep me") << row.name;
    EXPECT_TRUE(out.kept_input) << row.name;
    EXPECT_EQ(out.timed_out, row.timed_out) << row.name;
    EXPECT_FALSE(out.cost_usd) << row.name;
    EXPECT_TRUE(logs.contains(row.level, row.line)) << row.name;
  }
}

TEST(PolishWithModel, UnknownProviderAndUnusableAnswers) {
  {
    core::log::Capture logs;
    ScriptedModels models;
    // No script exists under this id, so the lookup finds no provider. That is treated like a
    // failed call: the input is kept and a warning names the id.
    const auto out = polish_with_model("keep me", user_transform(), {}, {}, base_settings("nobody"), kPolishClock, models.access());
    EXPECT_TRUE(out.kept_input);
    EXPECT_TRUE(logs.contains(Level::Warn, "unknown polish provider nobody"));
  }
  struct Row {
    const char* name;
    settings::Transform transform;
    std::string answer;
  };
  // An answer that arrives can still be refused. White space alone would wipe out the dictation,
  // and a German reply to an English sentence is not a clean-up of it. Both count as kept input,
  // not as a time-out.
  const std::vector<Row> rows = {
      {"blank answer", user_transform(), "  \n"},
      {"the guard refuses a translation", builtin("clean"),
       "Wir treffen uns morgen um fünf Uhr im Büro und besprechen das Budget."},
  };
  for (const Row& row : rows) {
    ScriptedModels models;
    models.script("ollama", {row.answer});
    const std::string input = "we meet tomorrow at five in the office and discuss the budget";
    const auto out = polish_with_model(input, row.transform, {}, {}, base_settings(), kPolishClock, models.access());
    EXPECT_EQ(out.text, input) << row.name;
    EXPECT_TRUE(out.kept_input) << row.name;
    EXPECT_FALSE(out.timed_out) << row.name;
  }
}

// At most 1000 words go to the model. The remainder must still be in the result, so each row
// compares both the word count and the full text with the input, not just with the part that was
// sent.
TEST(PolishWithModel, LongInputIsCutButNoSpokenWordIsLost) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t sent_words;
  };
  std::string with_ends;
  // Each sentence has ten words, so the hundredth ends exactly at word 1000. The text also ends
  // with a blank, which is why the final comparison trims the input.
  for (int i = 0; i < 120; ++i) with_ends += words(10) + ". ";  // 1,200 words in sentences of ten
  // In the last row the only sentence end comes after word 10. Cutting there would send ten words
  // and leave 1190 unpolished, so the cut falls at the word limit instead.
  const std::vector<Row> rows = {
      {"cut at the last sentence end before word 1000", with_ends, 1000},
      {"no sentence end: cut at word 1000", words(1200), 1000},
      {"sentence end too early: cut at word 1000", words(10) + ". " + words(1190), 1000},
  };
  for (const Row& row : rows) {
    core::log::Capture logs;
    ScriptedModels models;
    auto script = models.script("ollama");
    const auto out = polish_with_model(row.text, user_transform(), {}, {}, base_settings(), kPolishClock, models.access());
    ASSERT_EQ(script->requests().size(), 1u) << row.name;
    const std::string user = script->requests()[0].user;
    EXPECT_EQ(text::count_words(user) - 2, row.sent_words) << row.name;  // the two wrapper tags
    EXPECT_TRUE(logs.contains(Level::Warn, "input was 1200 words, over the 1000 ceiling; truncated at a sentence boundary"))
        << row.name;
    EXPECT_EQ(text::count_words(out.text), text::count_words(row.text)) << row.name;
    EXPECT_EQ(out.text, text::trim(row.text)) << row.name;
  }
}

// An absent cost means the price is not known, while 0.0 means the provider is known to be free.
// The unpriced openai row and the ollama row have the same missing price and differ only in that.
TEST(PolishWithModel, CostFromThePrice) {
  struct Row {
    const char* name;
    std::string provider;
    std::optional<Price> price;
    bool has_cost;
  };
  const std::vector<Row> rows = {
      {"priced model", "openai", Price{0.15, 0.6}, true},
      {"unpriced model", "openai", std::nullopt, false},
      {"a free provider costs nothing", "ollama", std::nullopt, true},
  };
  for (const Row& row : rows) {
    ScriptedModels models;
    auto script = models.script(row.provider, {std::string("Done now.")});
    // Prices are looked up by model id, and "m1" is the model in the base settings.
    if (row.price) models.prices["m1"] = *row.price;
    const auto out = polish_with_model("do it now", user_transform(), {}, {}, base_settings(row.provider), kPolishClock, models.access());
    // Must hold before the cost is dereferenced below; rows without a cost leave the loop right
    // after it.
    ASSERT_EQ(out.cost_usd.has_value(), row.has_cost) << row.name;
    if (!row.has_cost) continue;
    const auto r = script->requests().at(0);
    // The estimate covers the prompt as it was sent, with the system text and the transcript tags,
    // not just the dictated words.
    const double expected = row.price ? estimate_cost(*row.price, r.system, r.user, "Done now.") : 0.0;
    EXPECT_DOUBLE_EQ(*out.cost_usd, expected) << row.name;
  }
}

// The service takes the built-in clean-ups and nothing else. When it fails, or the transform is
// the user's own, the downloaded local model gets one try; without one the input is kept.
// timed_out describes the final outcome: a service time-out rescued by the local model leaves it
// false, and the same time-out with no local model sets it.
TEST(PolishWithModel, HostedBranch) {
  struct Row {
    const char* name;
    settings::Transform transform;
    bool backtrack;
    std::vector<llm::LlmResult<std::string>> hosted;
    std::optional<std::string> local_model;
    std::size_t hosted_calls;
    std::size_t local_calls;
    bool kept;
    bool timed_out;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"clean answered by the service", builtin("clean"), true, {std::string("Meet me at five.")}, "gemma-4-e4b-it", 1, 0,
       false, false, ""},
      {"service time-out falls back to the local model", builtin("clean"), false,
       {std::unexpected(llm::LlmError::timeout(8000))}, "gemma-4-e4b-it", 1, 1, false, false,
       "the Vorbellix model did not clean this up (polish timed out after 8000ms)"},
      {"service time-out without a local model", builtin("technical"), false,
       {std::unexpected(llm::LlmError::timeout(8000))}, std::nullopt, 1, 0, true, true, ""},
      {"signed out without a local model", builtin("clean"), false,
       {std::unexpected(llm::LlmError::message_of("Sign in to use Vorbellix LLM"))}, std::nullopt, 1, 0, true, false,
       "the Vorbellix model did not clean this up (Sign in to use Vorbellix LLM)"},
      {"a user transform runs on the local model", user_transform(), false, {}, "gemma-4-e4b-it", 0, 1, false, false,
       "mine is not a cleanup the Vorbellix model does"},
      {"a user transform without a local model", user_transform(), false, {}, std::nullopt, 0, 0, true, false, ""},
  };
  for (const Row& row : rows) {
    core::log::Capture logs;
    ScriptedModels models;
    // Hosted work goes through its own call and not through the provider lookup, so this script
    // exists only to prove that it stays unused.
    auto hosted_script = models.script("vorbellix.api");
    auto local = models.script("local.llama", {std::string("Meet me at five.")});
    models.hosted_replies = row.hosted;
    models.local_model = row.local_model;
    settings::Settings s = base_settings("vorbellix.api", "current");
    // Set below the hosted floor on purpose: the call is expected to carry 8000 ms.
    s.polish.timeout_ms = 3000;
    s.general.backtrack = row.backtrack;
    const auto out = polish_with_model("meet me at five", row.transform, {}, {}, s, kPolishClock, models.access());
    ASSERT_EQ(models.hosted_calls->size(), row.hosted_calls) << row.name;
    EXPECT_EQ(local->requests().size(), row.local_calls) << row.name;
    EXPECT_TRUE(hosted_script->requests().empty()) << row.name;
    EXPECT_EQ(out.kept_input, row.kept) << row.name;
    EXPECT_EQ(out.timed_out, row.timed_out) << row.name;
    EXPECT_EQ(out.text, row.kept ? "meet me at five" : "Meet me at five.") << row.name;
    // An empty line means the row makes no claim about the log, not that nothing is logged.
    if (!row.line.empty()) {
      EXPECT_TRUE(logs.contains(Level::Info, row.line)) << row.name;
    }
    if (row.hosted_calls) {
      const auto& call = models.hosted_calls->at(0);
      EXPECT_EQ(call.timeout_ms, 8000u) << row.name;
      // The service receives the bare text and the transform's id. The transcript tags and the
      // system prompt belong to requests sent to a model directly.
      EXPECT_EQ(call.text, "meet me at five") << row.name;
      EXPECT_EQ(call.transform, row.transform.id) << row.name;
      // Case and punctuation edits are asked for in each hosted row; self-correction joins them
      // only when backtrack is on in the settings.
      const std::vector<std::string> edits = row.backtrack
                                                 ? std::vector<std::string>{"case", "punctuation", "self_correction"}
                                                 : std::vector<std::string>{"case", "punctuation"};
      EXPECT_EQ(call.edits, edits) << row.name;
    }
    if (row.local_calls) {
      const auto r = local->requests().at(0);
      EXPECT_EQ(r.model, "gemma-4-e4b-it") << row.name;
      // The local prompt is built for the local provider and model, even though the settings still
      // name the hosted pair.
      EXPECT_EQ(r.system, llm::cleanup_system_prompt({row.transform.system, {}, s, "local.llama", "gemma-4-e4b-it", {}}))
          << row.name;
    }
  }
}

// Runs the real HTTP provider against a local server, so the JSON body, the status codes and the
// time limit are exercised and not just the scripted results. A silent server is the only row that
// counts as a time-out; 500 and 429 are plain failures, and each keeps the input.
TEST(PolishWithModel, ThroughAnOpenAiCompatibleServer) {
  using vorbellix::testing::FakeReply;
  // The smallest chat completion reply with text in it: one choice holding one message.
  const auto chat = [](std::string content) {
    return FakeReply::json({{"choices", nlohmann::json::array({{{"message", {{"content", content}}}}})}});
  };
  struct Row {
    const char* name;
    FakeReply reply;
    std::string text;
    bool kept;
    bool timed_out;
  };
  const std::vector<Row> rows = {
      {"answer used", chat("Meet me at five."), "Meet me at five.", false, false},
      {"slower than the limit", FakeReply::silent(), "meet me at five", true, true},
      {"server error", FakeReply::text("down", 500), "meet me at five", true, false},
      {"rate limited", FakeReply::text("busy", 429), "meet me at five", true, false},
  };
  for (const Row& row : rows) {
    vorbellix::testing::FakeServer server;
    server.on("POST", "/v1/chat/completions", row.reply);
    llm::Endpoints endpoints;
    endpoints.ollama = server.url("/v1");
    ModelAccess access;
    // The endpoints are copied into the callback, so it does not depend on the local variable that
    // set them up.
    access.provider = [endpoints](std::string_view id) { return llm::provider_for_id({}, id, endpoints); };
    settings::Settings s = base_settings("ollama", "qwen2.5:7b");
    // Long enough for a loaded machine to answer in time; the slow row never answers at all.
    s.polish.timeout_ms = 2000;
    const auto out = polish_with_model("meet me at five", builtin("clean"), {}, {}, s, kPolishClock, access);
    EXPECT_EQ(out.text, row.text) << row.name;
    EXPECT_EQ(out.kept_input, row.kept) << row.name;
    EXPECT_EQ(out.timed_out, row.timed_out) << row.name;
    const auto seen = server.requests("POST", "/v1/chat/completions");
    ASSERT_EQ(seen.size(), 1u) << row.name;  // never retried
    const auto body = seen[0].json();
    EXPECT_EQ(body["model"], "qwen2.5:7b") << row.name;
    EXPECT_EQ(body["max_tokens"], 900) << row.name;
    // The settings say 0.4, but the built-in clean transform forces zero, and that must survive
    // into the body.
    EXPECT_EQ(body["temperature"], 0.0) << row.name;
  }
}

}  // namespace
}  // namespace vorbellix::pipeline::polish

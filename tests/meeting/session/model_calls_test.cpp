#include "meeting/session/model_calls.hpp"

#include <gtest/gtest.h>

#include "meeting/notes/notes_fakes.hpp"

namespace vorbellix::meeting::testing {
namespace model_calls_test {

using namespace session;

settings::Settings local_settings(std::string provider = "local.llama") {
  settings::Settings s = settings::default_settings();
  s.polish.provider = std::move(provider);
  s.polish.model = "tiny";
  return s;
}

TEST(NotetakerCalls, OneRequestCarriesFixedSampling) {
  auto script = std::make_shared<ProviderScript>();
  script->answers.push_back(std::string("answer"));
  script->answers.push_back(std::unexpected(llm::LlmError::timeout(300000)));
  RecordingProvider provider(script);
  settings::Settings s = settings::default_settings();
  s.polish.model = "gpt-test";
  EXPECT_EQ(session::call_model(provider, s, "system text", "user text", 40), "answer");
  EXPECT_EQ(session::call_model(provider, s, "system text", "user text", 40), std::unexpected(std::string("polish timed out after 300000ms")));
  const auto req = script->seen().at(0);
  EXPECT_EQ(req.model, "gpt-test");
  EXPECT_EQ(req.system, "system text");
  EXPECT_EQ(req.user, "user text");
  EXPECT_EQ(req.max_tokens, 40u);
  EXPECT_EQ(req.timeout_ms, 300000u);
  EXPECT_FLOAT_EQ(req.temperature, 0.2f);
  EXPECT_FALSE(req.bounded);
}

TEST(NotetakerCalls, SizingInWordsOrLocalTokens) {
  auto script = std::make_shared<ProviderScript>();
  auto local = std::make_shared<LocalThreadFake>();
  const session::ModelAccess access = fake_access(script, local);
  const auto not_local = session::local_context(access, local_settings("local.llama2"));
  ASSERT_TRUE(not_local);
  EXPECT_FALSE(*not_local);
  EXPECT_EQ(session::call_budget(access, std::nullopt, "", std::nullopt, 1400), 14000u);
  const std::vector<std::string> texts = {"one two three", "four"};
  EXPECT_EQ(session::count_units(access, std::nullopt, texts), (std::vector<std::uint64_t>{3, 1}));

  const auto ctx = local_context(access, local_settings());
  ASSERT_TRUE(ctx && *ctx);
  EXPECT_EQ((*ctx)->context_length, 4096u);
  EXPECT_EQ(session::count_units(access, *ctx, texts), (std::vector<std::uint64_t>{6, 2}));
  // One measurement is one request with all its texts.
  EXPECT_EQ(local->count_requests.back(), texts);
  // 4,096 − (3,000 + 1,400 + 128) would be negative.
  std::string words;
  for (int i = 0; i < 1500; ++i) words += "w ";
  EXPECT_EQ(session::call_budget(access, *ctx, words, std::nullopt, 1400), 0u);
  EXPECT_EQ(session::call_budget(access, *ctx, "a b", 32768, 700), 4096u - 4 - 700 - 128);
  EXPECT_EQ(session::call_budget(access, *ctx, "a b", 1000, 700), 1000u);
}

TEST(NotetakerCalls, LocalThreadFailures) {
  auto script = std::make_shared<ProviderScript>();
  auto local = std::make_shared<LocalThreadFake>();
  const session::ModelAccess access = fake_access(script, local);
  const std::string gone = "provider error: the local model thread is gone";
  local->mode = LocalThreadFake::Mode::Refuse;
  EXPECT_EQ(session::local_context(access, local_settings()).error(), gone);
  local->mode = LocalThreadFake::Mode::DropReply;
  EXPECT_EQ(session::local_context(access, local_settings()).error(), gone);
  local->mode = LocalThreadFake::Mode::Fail;
  EXPECT_EQ(session::count_units(access, session::LocalContext{"tiny", 100}, std::vector<std::string>{"a"}),
            std::unexpected(std::string("provider error: tokenizer failed")));
  session::ModelAccess unloaded = access;
  unloaded.ensure_local_model = [](std::string_view) -> llm::LlmResult<void> {
    return std::unexpected(llm::LlmError::message_of("no local model is downloaded — pick one in Settings → AI"));
  };
  EXPECT_EQ(session::local_context(unloaded, local_settings()).error(), "no local model is downloaded — pick one in Settings → AI");
}

TEST(NotetakerCalls, GroupsByBudget) {
  const std::vector<std::string> t3 = {"a", "b", "c"};
  EXPECT_EQ(session::group_by_budget(t3, std::vector<std::uint64_t>{4, 4, 4}, 10),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  const std::vector<std::string> t4 = {"a", "b", "c", "d"};
  EXPECT_EQ(session::group_by_budget(t4, std::vector<std::uint64_t>{0, 12, 0, 3}, 10),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
  EXPECT_TRUE(session::group_by_budget({}, {}, 10).empty());
  std::vector<std::string> many(601, "word");
  const auto by_words = session::group_by_words(many);
  ASSERT_EQ(by_words.size(), 2u);
  EXPECT_EQ(by_words[0].size(), 600u);
}

TEST(NotetakerCalls, ContentLinesAndDictionaryTerms) {
  EXPECT_EQ(session::content_lines("a\r\n\r\n  b  \n"), (std::vector<std::string>{"a", "b"}));
  settings::Settings s = settings::default_settings();
  s.polish.provider = "openai";
  s.dictionary.terms = {{"API", {}}, {"  ", {}}, {"Jörð", {}}, {"rapid", {}}};
  EXPECT_EQ(session::dictionary_terms_in(s, "the api is down at jörð"), (std::vector<std::string>{"API", "Jörð"}));
  EXPECT_TRUE(session::dictionary_terms_in(s, "rapids").empty());
  s.dictionary.enabled = false;
  EXPECT_TRUE(session::dictionary_terms_in(s, "the api").empty());
  s.dictionary.enabled = true;
  s.dictionary.terms.clear();
  s.dictionary.terms.push_back({" ", {}});
  for (int i = 0; i < 60; ++i) s.dictionary.terms.push_back({"t" + std::to_string(i), {}});
  std::string all;
  for (int i = 0; i < 60; ++i) all += "t" + std::to_string(i) + " ";
  EXPECT_EQ(session::dictionary_terms_in(s, all).size(), 50u);  // the blank term does not count
  s.polish.provider = "local.llama";
  EXPECT_EQ(session::dictionary_terms_in(s, all).size(), 30u);
}

}  // namespace model_calls_test
}  // namespace vorbellix::meeting::testing

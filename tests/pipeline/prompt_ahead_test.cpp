/*
 * Sends the clean-up prompt to the provider before the dictated text exists, so that the provider
 * has already read it when the real request comes. prompt_ahead_transform picks the step worth
 * preparing, build_prompt_ahead makes a request with an empty transcript, and prompt_ahead sends
 * it, on a runtime when started through spawn_prompt_ahead or read_ahead_for_dictation. This only
 * helps if the early system prompt is a prefix of the one polish_with_model sends later, so both
 * must build it alike. The answer is thrown away, and a failure leaves no more than a log line.
 */
#include "pipeline/internal/polish/prompt_ahead.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fakes/fake_server.hpp"
#include "llm/providers.hpp"
#include "cleanup_fixtures.hpp"
#include "settings/shipped_transforms.hpp"

namespace vorbellix::pipeline::polish {
namespace {

using testing::builtin;
using testing::user_transform;

// A user transform that works by rules and so has no prompt to prepare; the search should step
// over it.
settings::Transform user_rules() {
  settings::Transform t = user_transform();
  t.kind = settings::TransformKind::Rules;
  return t;
}

using testing::FakeReply;
using testing::FakeServer;
using testing::ScriptedModels;
using Level = core::log::Level;
// The model calls here are timed on the system's clock.
const core::SystemClock kAheadClock{};

// Backtrack and a writing sample are on, so the prefix check runs with more than the bare
// transform text. The 0.5 stands apart from the zero that clean forces.
settings::Settings ahead_settings() {
  settings::Settings s;
  s.polish.enabled = true;
  s.polish.provider = "ollama";
  s.polish.model = "qwen2.5:7b";
  s.polish.timeout_ms = 4000;
  s.polish.temperature = 0.5f;
  s.general.backtrack = true;
  s.general.smart_formatting = false;
  s.dictionary.enabled = false;
  s.transforms.writing_samples = "I write short lines.";
  return s;
}

TEST(PromptAheadTransform, Table) {
  struct Row {
    const char* name;
    std::vector<settings::Transform> list;
    std::optional<std::string> id;
  };
  // Rules and steps that need spoken code are stepped over to find a later one, but a user's own
  // prompt transform ends the search even with clean behind it. Clean is chosen when bullets
  // follows and passed over when casual does, so the choice depends on the next step as well.
  const std::vector<Row> rows = {
      {"the first transform", {builtin("clean"), builtin("bullets")}, "clean"},
      {"a handed-over clean is passed over", {builtin("clean"), builtin("casual")}, "casual"},
      {"a user transform first", {user_transform(), builtin("clean")}, std::nullopt},
      {"needs spoken code", {builtin("code")}, std::nullopt},
      {"a rules transform first", {[] { auto t = builtin("clean"); t.kind = settings::TransformKind::Rules; return t; }()},
       std::nullopt},
      {"a rules step is passed over", {user_rules(), builtin("clean")}, "clean"},
      {"a step that needs spoken code is passed over", {builtin("code"), builtin("bullets")}, "bullets"},
      {"nothing to run", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto t = prompt_ahead_transform(row.list);
    EXPECT_EQ(t ? std::optional<std::string>(t->id) : std::nullopt, row.id) << row.name;
  }
}

// Compares the early request with the one polish_with_model really sends for the same transform,
// terms and settings. Anything that varies per dictation has to come at the end of the system
// prompt, or the part read ahead would no longer match.
TEST(BuildPromptAhead, RequestAndPrefixOfTheRealPrompt) {
  ScriptedModels models;
  auto ollama = models.script("ollama");
  const std::vector<std::string> terms{"Kubernetes", "GitHub"};
  struct Row {
    const char* name;
    std::vector<std::string> languages;
    bool equal;
  };
  // "en" and "en-GB" share a base language and count as one, so they add no note. English with
  // German adds a sentence at the end: the early prompt is still a prefix but no longer equal.
  const std::vector<Row> rows = {
      {"no languages", {}, true},
      {"one language", {"en"}, true},
      {"one language twice", {"en", "en-GB"}, true},
      {"two languages add the note at the end", {"en", "de"}, false},
  };
  const settings::Settings s = ahead_settings();
  for (const Row& row : rows) {
    const auto ahead = build_prompt_ahead(builtin("clean"), terms, s, models.access());
    ASSERT_TRUE(ahead) << row.name;
    EXPECT_EQ(ahead->request.model, "qwen2.5:7b");
    EXPECT_EQ(ahead->request.user, "<transcript>\n\n</transcript>");
    // One token is the least to ask for, as the answer is not used.
    EXPECT_EQ(ahead->request.max_tokens, 1u);
    EXPECT_EQ(ahead->request.temperature, 0.0f);
    EXPECT_EQ(ahead->request.timeout_ms, 4000u);
    EXPECT_TRUE(ahead->request.bounded);
    EXPECT_EQ(ahead->provider->id(), "ollama");

    // The rows share one script, so each checks that the count grew by one and not a total.
    const auto before = ollama->requests().size();
    (void)polish_with_model("meet me at five", builtin("clean"), terms, row.languages, s, kAheadClock, models.access());
    ASSERT_EQ(ollama->requests().size(), before + 1) << row.name;
    const std::string real = ollama->requests().back().system;
    EXPECT_TRUE(real.starts_with(ahead->request.system)) << row.name;
    EXPECT_EQ(real == ahead->request.system, row.equal) << row.name;
  }
  // Without a provider there is nothing to send to, so no request is built.
  EXPECT_FALSE(build_prompt_ahead(builtin("clean"), terms, [] { auto t = ahead_settings(); t.polish.provider = "nobody"; return t; }(),
                                  models.access()));
}

TEST(PromptAhead, LogsTheTimeAndDropsTheAnswer) {
  FakeServer server;
  server.on("POST", "/v1/chat/completions",
            FakeReply::json({{"choices", nlohmann::json::array({{{"message", {{"content", "SECRET-ANSWER"}}}}})}}));
  llm::Endpoints endpoints;
  endpoints.ollama = server.url("/v1");
  ModelAccess access;
  access.provider = [endpoints](std::string_view id) { return llm::provider_for_id({}, id, endpoints); };

  core::log::Capture logs;
  auto ahead = build_prompt_ahead(builtin("clean"), {}, ahead_settings(), access);
  ASSERT_TRUE(ahead);
  core::Runtime runtime(1, 1);
  // The request is moved into the task, and get() waits for it to finish; the server's record and
  // the log are read only after that.
  spawn_prompt_ahead(runtime, std::move(*ahead), std::make_shared<core::SystemClock>()).get();

  const auto seen = server.requests("POST", "/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json()["max_tokens"], 1);
  // Counts the timing lines while checking that no record repeats the model's answer, which must
  // not end up in the log.
  std::size_t lines = 0;
  for (const auto& r : logs.of("vorbellix_lib::pipeline::polish")) {
    EXPECT_EQ(r.message.find("SECRET-ANSWER"), std::string::npos);
    if (r.message.starts_with("cleanup prompt read ahead in ") && r.message.ends_with(" ms (ollama)")) ++lines;
  }
  EXPECT_EQ(lines, 1u);
}

TEST(PromptAhead, UnreachableProviderLogsOneDebugLine) {
  std::string address;
  {
    // The server is gone at the end of this block, so its address is well formed but refuses
    // connections.
    FakeServer gone;
    address = gone.url("/v1");
  }
  llm::Endpoints endpoints;
  endpoints.ollama = address;
  ModelAccess access;
  access.provider = [endpoints](std::string_view id) { return llm::provider_for_id({}, id, endpoints); };
  core::log::Capture logs;
  const Level was = core::log::level();
  // The failure is reported at Debug, so that level has to be on during the call. The earlier
  // level is put back straight after it.
  core::log::set_level(Level::Debug);
  auto ahead = build_prompt_ahead(builtin("clean"), {}, ahead_settings(), access);
  ASSERT_TRUE(ahead);
  // Called directly, without a runtime, so the log is complete as soon as it returns.
  prompt_ahead(std::move(*ahead), kAheadClock);
  core::log::set_level(was);
  const auto records = logs.of("vorbellix_lib::pipeline::polish");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_TRUE(records[0].message.starts_with("reading the cleanup prompt ahead failed: network error: "))
      << records[0].message;
}

}  // namespace
}  // namespace vorbellix::pipeline::polish

namespace vorbellix::pipeline::polish {
namespace {

// Covers the whole chain as a dictation starts it: one request, limited to one token, for the
// model in the settings. A valid future means that work was started, and get() has to come before
// the requests are read. The transform's own text is searched for inside the prompt because the
// prompt adds more around it.
TEST(ReadAheadForDictation, OneRequestForTheTransformOnItsProvider) {
  ScriptedModels models;
  auto ollama = models.script("ollama");
  core::Runtime runtime(1, 1);
  auto done = read_ahead_for_dictation(runtime, ahead_settings(), builtin("clean"), models.access(),
                                       std::make_shared<core::SystemClock>());
  ASSERT_TRUE(done.valid());
  done.get();
  const auto seen = ollama->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].max_tokens, 1u);
  EXPECT_EQ(seen[0].model, "qwen2.5:7b");
  EXPECT_NE(seen[0].system.find(builtin("clean").system), std::string::npos);
}

}  // namespace
}  // namespace vorbellix::pipeline::polish

/*
 * Checks the table of providers: which ids exist, which model each one starts with, and whether
 * one can be used now. The answers depend on three kinds of state that the fixture sets up: stored
 * keys, model files on disk and the cached status of the command line agents. `resolve_provider`
 * explains why a single choice cannot run, `provider_list` describes all the rows, and
 * `provider_statuses` adds the reasons to them.
 */
#include "llm/providers.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_home.hpp"
#include "key_store.hpp"
#include "models/registry.hpp"

namespace vorbellix::llm {
namespace {

using cli::CliStatus;
using cli::CliTool;

class Providers : public ::testing::Test {
 protected:
  // A failed ASSERT inside these helpers leaves only the helper; the test that called it goes on
  // with the state incomplete.
  void key(const std::string& id, const std::string& value) { ASSERT_TRUE(keys.put(id, value)); }
  void download(std::string_view id) {
    const auto* m = models::registry::find_model(id);
    ASSERT_NE(m, nullptr) << id;
    // Four bytes of text are enough for a model to count as downloaded in these tests, so its
    // content is not examined when a model is chosen.
    for (const auto& path : models::registry::model_dir(*m)) testing::write_text(path, "gguf");
  }
  // An agent for which this is not called has no entry in the cache. That is a state of its own,
  // treated as ready, and not the same as "not installed".
  void tool(CliTool t, bool installed, bool signed_in) {
    tools.record_status(t, CliStatus{installed, signed_in, false, std::nullopt, false});
  }

  test::KeyStore keys;
  cli::StatusCache tools;
};

// Ids are compared as they stand: another case, a trailing space or a bare "local" gives a null
// provider. Display names are not unique, since "gemini" and "cli.gemini" are both "Gemini", so
// only the id can identify a row.
TEST_F(Providers, FactoryMatchesIdsExactly) {
  struct Row {
    std::string_view id;
    std::optional<std::string> name;
    bool key;
  };
  const std::vector<Row> rows = {
      {"openai", "OpenAI", true},          {"groq", "Groq", true},          {"ollama", "Ollama", false},
      {"openrouter", "OpenRouter", true},  {"gemini", "Gemini", true},      {"anthropic", "Anthropic", true},
      {"cli.claude", "Claude", false},     {"cli.codex", "ChatGPT", false}, {"cli.gemini", "Gemini", false},
      {"local.llama", "On this computer", false}, {"vorbellix.api", "Vorbellix LLM", false},
      {"OpenAI", std::nullopt, false},     {"local", std::nullopt, false},  {"", std::nullopt, false},
      {"openai ", std::nullopt, false},
  };
  for (const auto& row : rows) {
    const auto p = provider_for_id(keys.source(), row.id);
    ASSERT_EQ(p != nullptr, row.name.has_value()) << row.id;
    // Null is the expected answer for unknown ids, and the checks below would read through it.
    if (!p) continue;
    EXPECT_EQ(p->id(), row.id);
    EXPECT_EQ(p->display_name(), *row.name) << row.id;
    EXPECT_EQ(p->requires_api_key(), row.key) << row.id;
  }
}

// An empty optional means the choice can run. The order of the checks shows in the rows:
// "anthropic" has neither a key nor a model and reports the key. The missing-key message uses the
// id, "openai", while the sign-in message uses the display name. An agent that is not installed is
// named by its tool, "Claude Code".
TEST_F(Providers, ResolutionCodesAndMessages) {
  key("groq", "gsk");
  // The only local model on disk. The row that asks for the 7B model is still accepted, because
  // this one can take its place.
  download("qwen2.5-3b-instruct");
  tool(CliTool::Claude, false, false);
  tool(CliTool::Gemini, true, false);
  struct Row {
    const char* name;
    std::string_view id;
    std::string_view model;
    std::optional<ProviderUnavailable> answer;
  };
  using U = UnavailableCode;
  const std::vector<Row> rows = {
      {"unknown id", "Groq", "m", ProviderUnavailable{U::UnknownProvider, "Groq is not a provider this build knows"}},
      {"agent not installed", "cli.claude", "m",
       ProviderUnavailable{U::Subscription, "Claude Code is not installed — see Settings → Cloud providers"}},
      {"agent not signed in", "cli.gemini", "m",
       ProviderUnavailable{U::Subscription, "Sign in to Gemini in Settings → Cloud providers"}},
      {"agent never probed is ready", "cli.codex", "gpt-5.5", std::nullopt},
      {"no key names the id", "openai", "gpt-4o-mini",
       ProviderUnavailable{U::NoKey, "openai needs an API key — add it in Settings → Cloud providers"}},
      {"key checked before the model", "anthropic", "  ",
       ProviderUnavailable{U::NoKey, "anthropic needs an API key — add it in Settings → Cloud providers"}},
      {"blank model", "groq", " \t", ProviderUnavailable{U::NoModel, "No model is chosen — pick one in Settings"}},
      {"ollama with a router model", "ollama", "anthropic/claude-haiku-4.5",
       ProviderUnavailable{U::WrongModel,
                           "anthropic/claude-haiku-4.5 is not an Ollama model — change the provider or the model in Settings"}},
      {"ollama model, server or not", "ollama", "qwen2.5:7b", std::nullopt},
      {"local falls back to the downloaded model", "local.llama", "qwen2.5-7b-instruct", std::nullopt},
      {"hosted", "vorbellix.api", "current", std::nullopt},
      {"hosted blank model", "vorbellix.api", "", ProviderUnavailable{U::NoModel, "No model is chosen — pick one in Settings"}},
      {"keyed and ready", "groq", "llama-3.3-70b-versatile", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(resolve_provider(keys.source(), row.id, row.model, tools), row.answer) << row.name;
}

// Needs a home without downloaded models at the start. `default_model` names a model even then,
// but `resolve_provider` refuses to run it, so a default is no proof that the model is there.
TEST_F(Providers, LocalWithoutModels) {
  EXPECT_EQ(resolve_provider(keys.source(), "local.llama", "gemma-4-e4b-it", tools),
            (ProviderUnavailable{UnavailableCode::NoModel, "No local model is downloaded — get one in Settings → AI"}));
  EXPECT_EQ(default_model("local.llama"), "gemma-4-e4b-it");
  download("qwen2.5-7b-instruct");
  EXPECT_EQ(default_model("local.llama"), "qwen2.5-7b-instruct");
  // The models are added in the reverse of their preference. The answer changes with each
  // download, which rules out a choice by download order.
  download("qwen2.5-3b-instruct");
  EXPECT_EQ(default_model("local.llama"), "qwen2.5-3b-instruct") << "first in table order";
  download("gemma-4-e4b-it");
  EXPECT_EQ(default_model("local.llama"), "gemma-4-e4b-it");
}

// An agent used through a subscription is not counted as free, and neither is an unknown id.
// Needing no key is therefore not the same as being free.
TEST(FreeOfCharge, Table) {
  struct Row {
    const char* id;
    bool free;
  };
  const Row rows[] = {{"ollama", true},  {"local.llama", true}, {"vorbellix.api", true}, {"openai", false},
                      {"openrouter", false}, {"cli.claude", false}, {"nobody", false}};
  for (const Row& row : rows) EXPECT_EQ(free_of_charge(row.id), row.free) << row.id;
}

// The same model is written differently per provider: "claude-haiku-4-5" for anthropic and
// "anthropic/claude-haiku-4.5" for openrouter. An unknown id gives an empty string. "local.llama"
// is not in the table because its default depends on the files on disk.
TEST_F(Providers, DefaultModels) {
  struct Row {
    std::string_view id;
    std::string model;
  };
  const std::vector<Row> rows = {
      {"openai", "gpt-4o-mini"},        {"groq", "llama-3.3-70b-versatile"},   {"gemini", "gemini-flash-lite-latest"},
      {"ollama", "qwen2.5:7b"},         {"anthropic", "claude-haiku-4-5"},     {"openrouter", "anthropic/claude-haiku-4.5"},
      {"vorbellix.api", "current"},     {"cli.claude", "claude-sonnet-5-5"},  {"cli.codex", "gpt-5.5"},
      {"cli.gemini", "gemini-2.5-pro"}, {"nothing", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(default_model(row.id), row.model) << row.id;
}

TEST_F(Providers, ReadinessAndList) {
  key("openai", "sk");
  key("anthropic", "");
  tool(CliTool::Codex, true, false);
  tool(CliTool::Gemini, false, false);
  EXPECT_TRUE(provider_ready(keys.source(), "openai", tools));
  EXPECT_FALSE(provider_ready(keys.source(), "anthropic", tools)) << "an empty key is no key";
  EXPECT_FALSE(provider_ready(keys.source(), "groq", tools));
  EXPECT_TRUE(provider_ready(keys.source(), "cli.claude", tools));
  EXPECT_FALSE(provider_ready(keys.source(), "cli.codex", tools));
  EXPECT_TRUE(provider_ready(keys.source(), "ollama", tools));
  // An unknown id counts as ready here. Refusing it is left to `resolve_provider`, which answers
  // with `UnknownProvider`.
  EXPECT_TRUE(provider_ready(keys.source(), "whatever", tools));

  const auto list = provider_list(keys.source(), tools);
  struct Row {
    std::string_view id;
    std::string_view name;
    std::optional<std::string_view> tool;
    // `has_key` says that nothing is missing for access, not that a key is stored: it is true for
    // ollama, which needs none, and false for an agent that is not signed in. `missing` separates
    // the two agent failures: Codex is installed but signed out, Gemini is not installed.
    bool key, has_key, local, remote, sub, missing;
  };
  const std::vector<Row> rows = {
      {"openrouter", "OpenRouter", std::nullopt, true, false, false, false, false, false},
      {"openai", "OpenAI", std::nullopt, true, true, false, false, false, false},
      {"anthropic", "Anthropic", std::nullopt, true, false, false, false, false, false},
      {"groq", "Groq", std::nullopt, true, false, false, false, false, false},
      {"gemini", "Gemini", std::nullopt, true, false, false, false, false, false},
      {"ollama", "Ollama", std::nullopt, false, true, true, false, false, false},
      {"local.llama", "On this computer", std::nullopt, false, true, true, false, false, false},
      {"vorbellix.api", "Vorbellix LLM", std::nullopt, false, true, false, true, false, false},
      {"cli.claude", "Claude", "Claude Code", false, true, false, false, true, false},
      {"cli.codex", "ChatGPT", "Codex CLI", false, false, false, false, true, false},
      {"cli.gemini", "Gemini", "Gemini CLI", false, false, false, false, true, true},
  };
  ASSERT_EQ(list.size(), rows.size());
  // Rows are compared by position, so the order of the list is checked too.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto& got = list[i];
    EXPECT_EQ(got.id, r.id);
    EXPECT_EQ(got.display_name, r.name) << r.id;
    EXPECT_EQ(got.tool, r.tool) << r.id;
    EXPECT_EQ(got.requires_api_key, r.key) << r.id;
    EXPECT_EQ(got.has_key, r.has_key) << r.id;
    EXPECT_EQ(got.local, r.local) << r.id;
    EXPECT_EQ(got.remote, r.remote) << r.id;
    EXPECT_EQ(got.via_subscription, r.sub) << r.id;
    EXPECT_EQ(got.tool_missing, r.missing) << r.id;
    EXPECT_EQ(got.default_model, default_model(r.id)) << r.id;
    // The plain list leaves both fields empty even for rows that cannot be used, such as groq
    // without a key. Only `provider_statuses` fills them in.
    EXPECT_FALSE(got.unavailable || got.unavailable_code) << r.id;
  }
}

TEST_F(Providers, StatusesOfTheAgentRowsAndTheLocalOnes) {
  tool(CliTool::Codex, true, false);
  tool(CliTool::Gemini, false, false);
  download("gemma-4-e4b-it");
  std::vector<std::string> asked;
  // The callback records each id it is asked about and answers true, so the test sees which rows
  // depend on it as well as their result.
  const auto rows = provider_statuses(keys.source(), tools, true, [&](std::string_view id) {
    asked.emplace_back(id);
    return true;
  });
  ASSERT_EQ(rows.size(), 11u);
  struct Row {
    // The position in the full list of eleven. The first five rows, which need a key, are not
    // compared here.
    std::size_t index;
    std::string_view id;
    std::optional<std::string> unavailable;
    std::optional<UnavailableCode> code;
    bool has_key;
    bool tool_missing;
  };
  const std::vector<Row> expected = {
      {5, "ollama", std::nullopt, std::nullopt, true, false},
      {6, "local.llama", std::nullopt, std::nullopt, true, false},
      {7, "vorbellix.api", std::nullopt, std::nullopt, true, false},
      {8, "cli.claude", std::nullopt, std::nullopt, true, false},
      {9, "cli.codex", "Sign in to ChatGPT in Settings → Cloud providers", UnavailableCode::Subscription, false, false},
      {10, "cli.gemini", "Gemini CLI is not installed — see Settings → Cloud providers", UnavailableCode::Subscription, false,
       true},
  };
  for (const auto& row : expected) {
    EXPECT_EQ(rows[row.index].id, row.id);
    EXPECT_EQ(rows[row.index].unavailable, row.unavailable) << row.id;
    EXPECT_EQ(rows[row.index].unavailable_code, row.code) << row.id;
    EXPECT_EQ(rows[row.index].has_key, row.has_key) << row.id;
    EXPECT_EQ(rows[row.index].tool_missing, row.tool_missing) << row.id;
  }
  // The local model is judged by its files and the agents by the cached status, so ollama is the
  // only row that asks the callback.
  EXPECT_EQ(asked, std::vector<std::string>{"ollama"}) << "the hosted row is decided by the sign-in alone";
  // No code gives null rather than an empty name, so "no reason" stays distinct from any named
  // one.
  EXPECT_EQ(unavailable_code_name(std::nullopt), nullptr);
  EXPECT_EQ(unavailable_code_name(UnavailableCode::WrongModel), "wrong_model");
}

}  // namespace
}  // namespace vorbellix::llm

#include "llm/catalog/server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/temp_home.hpp"

namespace vorbellix::llm::catalog::server {
namespace {

using cli::CliTool;

std::string saved(const std::string& vendors) {
  return R"({"base":"https://catalog.test","etag":"\"v1\"","fetched_at":5,"catalog":{"schema":1,"generated_at":null,"vendors":)" +
         vendors + "}}";
}

TEST(SavedCatalog, Leniency) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::size_t> models;  // of the first vendor; none: unreadable
  };
  const std::vector<Row> rows = {
      {"bad context leaves the model out",
       saved(R"([{"id":"anthropic","models":[{"id":"a","context":-1},{"id":"b","context":200000},{"id":"c","output":1.5}]}])"), 1},
      {"null models read as none", saved(R"([{"id":"v","models":null}])"), 0},
      {"non-boolean flag leaves the model out", saved(R"([{"id":"v","models":[{"id":"a","subscription":"yes"},{"id":"b"}]}])"), 1},
      {"vendor without id", saved(R"([{"models":[]}])"), std::nullopt},
      {"vendors not an array", saved(R"({})"), std::nullopt},
      {"missing base", R"({"fetched_at":5,"catalog":{"schema":1}})", std::nullopt},
      {"duplicate key", R"({"base":"x","base":"y","fetched_at":5,"catalog":{"schema":1}})", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = parse_saved(row.text);
    ASSERT_EQ(got.has_value(), row.models.has_value()) << row.name;
    if (got) {
      EXPECT_EQ(got->catalog.vendors.at(0).models.size(), *row.models) << row.name;
    }
  }
  const auto full = parse_saved(saved(R"([{"id":"v"}])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->etag, "\"v1\"");
  EXPECT_EQ(full->base, "https://catalog.test");
}

std::string subscription_models(std::size_t count, std::size_t default_at) {
  std::string out = "[";
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) out += ",";
    out += fmt::format(R"({{"id":"m{}","subscription":true,"default_for_subscription":{}}})", i, i == default_at);
  }
  return out + "]";
}

TEST(SubscriptionDefault, Rules) {
  struct Row {
    const char* name;
    std::optional<std::string> vendors;
    CliTool tool;
    std::string model;
  };
  const std::vector<Row> rows = {
      {"no saved catalog", std::nullopt, CliTool::Codex, "gpt-5.5"},
      {"a default of the agent's vendor",
       R"([{"id":"openai","subscription_provider":"cli.codex","models":[{"id":"gpt-x","subscription":true},{"id":"gpt-y:1/a.b","subscription":true,"default_for_subscription":true}]}])",
       CliTool::Codex, "gpt-y:1/a.b"},
      {"id starting with a dash fails the check",
       R"([{"id":"anthropic","subscription_provider":"cli.claude","models":[{"id":"-x","subscription":true,"default_for_subscription":true}]}])",
       CliTool::Claude, "claude-sonnet-5-5"},
      {"id with a space fails the check",
       R"([{"id":"anthropic","subscription_provider":"cli.claude","models":[{"id":"a b","subscription":true,"default_for_subscription":true}]}])",
       CliTool::Claude, "claude-sonnet-5-5"},
      {"default without subscription is no candidate",
       R"([{"id":"anthropic","subscription_provider":"cli.claude","models":[{"id":"a","default_for_subscription":true}]}])",
       CliTool::Claude, "claude-sonnet-5-5"},
      {"only the first matching vendor",
       R"([{"id":"g1","subscription_provider":"cli.gemini","models":[{"id":"a","subscription":true}]},{"id":"g2","subscription_provider":"cli.gemini","models":[{"id":"b","subscription":true,"default_for_subscription":true}]}])",
       CliTool::Gemini, "gemini-2.5-pro"},
      {"default beyond the 100th candidate",
       R"([{"id":"v","subscription_provider":"cli.codex","models":)" + subscription_models(150, 120) + "}]", CliTool::Codex,
       "gpt-5.5"},
      {"default as the 100th candidate",
       R"([{"id":"v","subscription_provider":"cli.codex","models":)" + subscription_models(150, 100) + "}]", CliTool::Codex,
       "m100"},
  };
  for (const auto& row : rows) {
    testing::TempHome home;
    if (row.vendors) testing::write_text(saved_path(), saved(*row.vendors));
    EXPECT_EQ(default_subscription_model(row.tool), row.model) << row.name;
  }
}

}  // namespace
}  // namespace vorbellix::llm::catalog::server

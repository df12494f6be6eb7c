#include "llm/anthropic.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_server.hpp"
#include "key_store.hpp"

namespace vorbellix::llm {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using namespace std::chrono_literals;

using test::J;

class Anthropic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys.put("anthropic", "sk-ant-1"));
  }
  AnthropicProvider provider() const { return AnthropicProvider(server.url("/v1"), keys.source()); }
  static CompletionRequest request() {
    CompletionRequest r;
    r.model = "claude-haiku-4-5";
    r.system = "";
    r.user = "hi";
    r.timeout_ms = 5000;
    r.max_tokens = 100;
    r.temperature = 0.0f;
    return r;
  }
  test::KeyStore keys;
  FakeServer server;
};

TEST_F(Anthropic, BodiesAndHeaders) {
  server.on("POST", "/v1/messages", FakeReply::json(J(R"({"content":[{"type":"text","text":"ok"}]})")));
  ASSERT_EQ(provider().complete(request()), "ok");
  server.on("POST", "/v1/messages", FakeReply::stream({"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"ok\"}}\n"}, 0ms));
  ASSERT_EQ(provider().stream(request(), {}), "ok");
  const auto seen = server.requests("POST", "/v1/messages");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body,
            R"({"model":"claude-haiku-4-5","system":"","messages":[{"role":"user","content":"hi"}],"max_tokens":100,"temperature":0.0})");
  EXPECT_EQ(seen[1].body,
            R"({"model":"claude-haiku-4-5","system":"","messages":[{"role":"user","content":"hi"}],"max_tokens":100,"temperature":0.0,"stream":true})");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("x-api-key"), "sk-ant-1");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
}

std::string text_delta(const std::string& text) {
  return "event: content_block_delta\ndata: " +
         nlohmann::json({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}).dump() + "\n\n";
}

TEST_F(Anthropic, Streams) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> deltas;
    LlmResult<std::string> answer;
  };
  const auto no_text = std::unexpected(LlmError::provider("the model returned no text"));
  const std::string long_message(310, 'x');
  const std::vector<Row> rows = {
      {"text deltas joined and trimmed",
       {"data: {\"type\":\"message_start\"}\n", text_delta(" Hel"), text_delta("lo "), "data: {\"type\":\"ping\"}\n"},
       {" Hel", "lo "}, std::string("Hello")},
      {"reasoning deltas hand nothing on",
       {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"t\"}}\n",
        text_delta("A")},
       {"A"}, std::string("A")},
      {"only white space", {text_delta(" "), text_delta("\n")}, {" ", "\n"}, no_text},
      {"think text is kept", {text_delta("<think>x</think>y")}, {"<think>x</think>y"}, std::string("<think>x</think>y")},
      {"error without message", {text_delta("a"), "data: {\"type\":\"error\",\"error\":{}}\n"}, {"a"},
       std::unexpected(LlmError::provider("Anthropic stopped answering"))},
      {"error message cut to 300",
       {"data: " + nlohmann::json({{"type", "error"}, {"error", {{"message", long_message}}}}).dump()}, {},
       std::unexpected(LlmError::provider(std::string(300, 'x')))},
  };
  for (const auto& row : rows) {
    server.on("POST", "/v1/messages", FakeReply::stream(row.chunks, 0ms));
    std::vector<std::string> seen;
    EXPECT_EQ(provider().stream(request(), [&](std::string_view d) { seen.emplace_back(d); }), row.answer) << row.name;
    EXPECT_EQ(seen, row.deltas) << row.name;
  }
}

TEST_F(Anthropic, CompleteAndStatuses) {
  struct Row {
    const char* name;
    FakeReply reply;
    LlmResult<std::string> answer;
  };
  const std::vector<Row> rows = {
      {"text blocks joined, others skipped",
       FakeReply::json(J(R"({"content":[{"type":"text","text":" one"},{"type":"tool_use","id":"t"},{"type":"text","text":"two "}]})")),
       std::string("onetwo")},
      {"401", FakeReply::text("", 401), std::unexpected(LlmError::unauthorized("Anthropic"))},
      {"403", FakeReply::text("", 403), std::unexpected(LlmError::unauthorized("Anthropic"))},
      {"429 Retry-After 30", FakeReply::text("", 429).header("Retry-After", "30"),
       std::unexpected(LlmError::rate_limited("Anthropic", 30000))},
      {"500", FakeReply::text("", 500), std::unexpected(LlmError::provider("Anthropic returned HTTP 500"))},
  };
  for (const auto& row : rows) {
    server.on("POST", "/v1/messages", row.reply);
    EXPECT_EQ(provider().complete(request()), row.answer) << row.name;
  }
  server.on("POST", "/v1/messages", FakeReply::json(J(R"({"id":"x"})")));
  const auto unreadable = provider().complete(request());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text.starts_with("unreadable response: ")) << unreadable.error().text;
}

TEST_F(Anthropic, ModelList) {
  server.on("GET", "/v1/models",
            FakeReply::json(J(R"({"data":[{"id":"a","display_name":"Model A"},{"id":"b"},{"id":"c","display_name":null},
              {"id":"d","display_name":""}],"has_more":true,"last_id":"d"})")));
  const auto models = provider().list_models();
  ASSERT_TRUE(models);
  const std::vector<ModelInfo> expected = {
      {"a", "Model A", std::nullopt, std::nullopt, std::nullopt, true},
      {"b", "b", std::nullopt, std::nullopt, std::nullopt, true},
      {"c", "c", std::nullopt, std::nullopt, std::nullopt, true},
      {"d", "", std::nullopt, std::nullopt, std::nullopt, true},
  };
  EXPECT_EQ(*models, expected);
  EXPECT_EQ(server.requests("GET", "/v1/models").size(), 1u);
}

TEST_F(Anthropic, MissingKeySendsNothing) {
  ASSERT_TRUE(keys.remove("anthropic"));
  EXPECT_EQ(provider().complete(request()), std::unexpected(LlmError::missing_key("Anthropic")));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vorbellix::llm

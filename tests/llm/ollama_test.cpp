#include "llm/ollama.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "fakes/fake_server.hpp"

namespace vorbellix::llm::ollama {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using namespace std::chrono_literals;

// The address of a port nothing listens on: a server is started to learn a free port, then stopped.
std::string closed_base() {
  FakeServer gone;
  const std::string base = gone.url("/api");
  gone.stop();
  return base;
}

TEST(OllamaProbe, Answers) {
  FakeServer server;
  struct Row {
    const char* name;
    std::string_view id;
    std::optional<FakeReply> reply;
    bool reachable;
  };
  const std::vector<Row> rows = {
      {"tags answer 200", "ollama", FakeReply::json({{"models", nlohmann::json::array()}}), true},
      {"tags answer 500", "ollama", FakeReply::text("", 500), false},
      {"slower than 600 ms", "ollama", FakeReply::text("{}").after(2s), false},
  };
  for (const auto& row : rows) {
    server.on("GET", "/api/tags", *row.reply);
    EXPECT_EQ(is_reachable(row.id, server.url("/api")), row.reachable) << row.name;
  }
  const std::size_t before = server.requests().size();
  EXPECT_TRUE(is_reachable("openai", server.url("/api")));
  EXPECT_EQ(server.requests().size(), before) << "other providers are never probed";
  EXPECT_FALSE(is_reachable("ollama", closed_base()));
}

TEST(OllamaWarmUp, LogLines) {
  FakeServer server;
  server.on("POST", "/api/generate", FakeReply::json({{"done", true}}));
  {
    core::log::Capture cap;
    keep_warm("qwen2.5:7b", server.url("/api"));
    const auto lines = cap.of("vorbellix_lib::llm::ollama");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].message.starts_with("ollama: qwen2.5:7b ready in ")) << lines[0].message;
    EXPECT_EQ(server.requests("POST", "/api/generate").at(0).body, R"({"keep_alive":"30m","model":"qwen2.5:7b"})");
  }
  server.on("POST", "/api/generate", FakeReply::json({{"error", "model not found"}}, 404));
  {
    core::log::Capture cap;
    keep_warm("nope", server.url("/api"));
    EXPECT_TRUE(cap.contains(core::log::Level::Info, "ollama: could not load nope (404 Not Found)"));
  }
  {
    core::log::Capture cap;
    keep_warm("nope", closed_base());
    EXPECT_TRUE(cap.of("vorbellix_lib::llm::ollama").empty());
  }
}

}  // namespace
}  // namespace vorbellix::llm::ollama

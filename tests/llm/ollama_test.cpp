/*
 * Checks the Ollama calls for probing, warming up, status and model download against a fake HTTP
 * server. Each test scripts the reply for a route, passes the server's base address to the call,
 * and judges it by the returned value, the requests the server recorded or the captured log lines.
 * Setting a route again replaces its reply, so table rows can share one server. The address of a
 * stopped server stands for Ollama not running.
 */
#include "llm/ollama.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"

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
  // The late reply comes after 2 s, well past the limit in the row's name, so the probe has to
  // give up instead of waiting for it.
  const std::vector<Row> rows = {
      {"tags answer 200", "ollama", FakeReply::json({{"models", nlohmann::json::array()}}), true},
      {"tags answer 500", "ollama", FakeReply::text("", 500), false},
      {"slower than 600 ms", "ollama", FakeReply::text("{}").after(2s), false},
  };
  for (const auto& row : rows) {
    server.on("GET", "/api/tags", *row.reply);
    EXPECT_EQ(is_reachable(row.id, server.url("/api")), row.reachable) << row.name;
  }
  // Another provider id is answered with true without a request, so the server's request count
  // must not move.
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
    // Compared as exact text, so spacing and key order count, with keep_alive before model.
    EXPECT_EQ(server.requests("POST", "/api/generate").at(0).body, R"({"keep_alive":"30m","model":"qwen2.5:7b"})");
  }
  server.on("POST", "/api/generate", FakeReply::json({{"error", "model not found"}}, 404));
  {
    // Each block has its own capture, so lines from one warm-up are not counted for the next.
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

// A warm-up against a server that answers without end stops at the warm-up cap and leaves no line.
TEST(OllamaWarmUp, AnEndlessAnswerEndsAtItsCap) {
  FakeServer server;
  // Spaces are legal before a JSON value, so the body is not wrong, just endless, and the time cap
  // is what has to end the call.
  server.on("POST", "/api/generate", FakeReply::endless(std::string(64 * 1024, ' ')));
  core::log::Capture cap;
  const auto start = std::chrono::steady_clock::now();
  keep_warm("m", server.url("/api"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(cap.of("vorbellix_lib::llm::ollama").empty());
}

// Warm-ups of one model on one server while one is still waiting are joined into it; another model
// sends its own.
TEST(OllamaWarmUp, IdenticalWarmUpsAreJoined) {
  core::Runtime runtime(1, 1);
  FakeServer server;
  // A server that does not answer keeps the first warm-up of "a" waiting, so the later two find it
  // still running; after a quick answer each might send its own request.
  server.on("POST", "/api/generate", FakeReply::silent());
  for (int i = 0; i < 3; ++i) start_keep_warm(runtime, "a", server.url("/api"));
  start_keep_warm(runtime, "b", server.url("/api"));
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  // Two requests are already in; the pause gives an unwanted third time to show up before the
  // count is taken.
  std::this_thread::sleep_for(200ms);
  const auto seen = server.requests("POST", "/api/generate");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body, seen[1].body);
  server.stop();
}

TEST(OllamaStatus, RunningOnlyWithATagList) {
  testing::TempHome home;
  FakeServer server;
  struct Row {
    const char* name;
    FakeReply reply;
    bool running;
  };
  // One entry without a name spoils the whole list: the server counts as not running and no names
  // are returned.
  const std::vector<Row> rows = {
      {"a tag list", FakeReply::json({{"models", nlohmann::json::array({{{"name", "a"}}, {{"name", "b"}}})}}), true},
      {"models null", FakeReply::json({{"models", nullptr}}), false},
      {"an empty body", FakeReply::text(""), false},
      {"a tag without a name", FakeReply::json({{"models", nlohmann::json::array({{{"size", 1}}})}}), false},
      {"slower than 800 ms", FakeReply::json({{"models", nlohmann::json::array()}}).after(2s), false},
  };
  for (const auto& row : rows) {
    server.on("GET", "/api/tags", row.reply);
    const Status s = server_status(server.url("/api"));
    EXPECT_EQ(s.running, row.running) << row.name;
    // With no install place to find, installed can only come from the server's answer, so it has
    // to follow running.
    EXPECT_EQ(s.installed, row.running) << row.name << ": no install place in this home";
    const std::vector<std::string> names = row.running ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{};
    EXPECT_EQ(s.models, names) << row.name;
  }
}

// A stopped server counts as installed where the user has it: the application bundle in the home
// folder, or the `ollama` command in a folder the user's programs are found in.
TEST(OllamaStatus, AStoppedServerIsInstalledWhereverItsCommandIs) {
  for (const char* place : {"Applications/Ollama.app/", ".local/bin/ollama"}) {
    SCOPED_TRACE(place);
    testing::TempHome home;
    const auto path = home.root() / place;
    std::filesystem::create_directories(path.parent_path());
    // A trailing slash leaves the path without a file name, so the bundle is made as a folder. The
    // command is written as a plain file without execute permission, and its presence is enough.
    if (path.has_filename()) std::ofstream(path) << "#!/bin/sh\n";
    else std::filesystem::create_directories(path);
    EXPECT_EQ(server_status(closed_base()), (Status{true, false, {}}));
  }
}

TEST(OllamaPull, Failures) {
  FakeServer server;
  // An empty error means the pull succeeded, and events is the number of progress calls. Rows
  // without a reply use names that are refused, so no route is scripted for them.
  struct Row {
    const char* name;
    std::string model;
    std::optional<FakeReply> reply;
    std::string error;
    std::size_t events;
  };
  // In the error row "pulling" is reported, then the error ends the pull before "y": 1 event. In
  // the split row the chunks join into two status lines and the final {} adds nothing: 2 events.
  // In the long row the first chunk's 70000 characters already pass 65536, so the line is dropped
  // up to its newline, error included, and the "ok" line gives 1 event.
  const std::vector<Row> rows = {
      {"a space inside", "qwen 2.5", std::nullopt, "qwen 2.5 is not an Ollama model name", 0},
      {"white space only", " \u3000", std::nullopt, " \u3000 is not an Ollama model name", 0},
      {"refused", "m", FakeReply::text("no", 404), "Ollama refused the download (404 Not Found)", 0},
      {"an error line, also with a status", "m",
       FakeReply::stream({"{\"status\":\"pulling\"}\n{\"status\":\"x\",\"error\":\"file does not exist\"}\n{\"status\":\"y\"}\n"}, 0ms,
                         "application/x-ndjson"),
       "file does not exist", 1},
      {"unreadable lines are skipped", "m", FakeReply::stream({"garbage\n[1]\n{\"status\":\"ok\"}\n"}, 0ms), "", 1},
      {"lines split anywhere", "m", FakeReply::stream({"{\"sta", "tus\":\"a\"}\n{\"status\":\"b\"", "}\n", "{}"}, 0ms), "", 2},
      {"a line past 64 KiB is dropped to its end, even one carrying an error", "m",
       FakeReply::stream({"{\"status\":\"" + std::string(70000, 'x'), std::string(70000, 'y'),
                          "\",\"error\":\"never read\"}\n{\"status\":\"ok\"}\n"},
                         0ms),
       "", 1},
  };
  for (const auto& row : rows) {
    if (row.reply) server.on("POST", "/api/pull", *row.reply);
    std::size_t events = 0;
    auto r = pull_model(row.model, [&](const std::string&, const PullProgress&) { ++events; }, server.url("/api"));
    EXPECT_EQ(r ? std::string() : r.error(), row.error) << row.name;
    EXPECT_EQ(events, row.events) << row.name;
  }
  // An empty callback is enough here, as there is no progress to report when the connection fails.
  auto gone = pull_model("m", {}, closed_base());
  EXPECT_EQ(gone.error(), "Ollama is not running");
}

}  // namespace
}  // namespace vorbellix::llm::ollama

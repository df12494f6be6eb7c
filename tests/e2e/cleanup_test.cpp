// A dictation cleaned by the language model the user chose, through the real application: a local
// Ollama server (a fake one where the application looks for it, 127.0.0.1:11434, so the scene runs on
// a loopback of its own) and a command-line coding tool (a script on the tool's usual folder that
// answers as the tool does). The same dictation with the server down still lands, unclean.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kTextLimit = 60s;
constexpr auto kRecordingLimit = 30s;
// What each fake model makes of the dictation.
constexpr std::string_view kCleaned = "The cat sat on a mat, cleaned.";

// The OpenAI-compatible chat answer, streamed or whole as the request asks.
testing::FakeReply chat_answer(const testing::RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  const bool stream = body.is_object() && body.value("stream", false);
  if (!stream) {
    return testing::FakeReply::json(
        {{"id", "chatcmpl-e2e"},
         {"object", "chat.completion"},
         {"choices", nlohmann::json::array({{{"index", 0},
                                             {"message", {{"role", "assistant"}, {"content", kCleaned}}},
                                             {"finish_reason", "stop"}}})}});
  }
  const nlohmann::json delta = {
      {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", kCleaned}}}}})}};
  return testing::FakeReply::stream({"data: " + delta.dump() + "\n\n", "data: [DONE]\n\n"}, 10ms);
}

// An Ollama server holding one model, "tidy:1b".
std::unique_ptr<testing::FakeServer> fake_ollama() {
  auto server = std::make_unique<testing::FakeServer>(11434);
  server->on("GET", "/api/tags", testing::FakeReply::json({{"models", nlohmann::json::array({{{"name", "tidy:1b"}}})}}));
  server->on("POST", "/api/generate", testing::FakeReply::json({{"done", true}}));
  server->on("GET", "/v1/models",
             testing::FakeReply::json({{"object", "list"}, {"data", nlohmann::json::array({{{"id", "tidy:1b"}}})}}));
  server->on("POST", "/v1/chat/completions", chat_answer);
  return server;
}

// A command-line coding tool as far as the application uses it: signed in with its maker's account,
// and a prompt run answering the cleaned text the tool's own way. Every run leaves its arguments in
// a file beside it.
struct Tool {
  std::string_view provider;
  std::string_view program;
  std::string_view model;
  // The shell lines after the arguments were noted.
  std::string body;
  // What the noted arguments of the prompt run hold.
  std::string_view asked;
};

const Tool& tool_of(std::string_view provider) {
  static const nlohmann::json claude = {{"type", "result"}, {"is_error", false}, {"result", kCleaned}};
  static const nlohmann::json gemini = {{"response", kCleaned}};
  static const Tool tools[] = {
      {"cli.claude", "claude", "claude-haiku-4-5-20251001",
       "if [ \"$1\" = auth ]; then\n"
       "  echo '{\"loggedIn\": true, \"authMethod\": \"claude.ai\", \"subscriptionType\": \"max\"}'\n"
       "  exit 0\n"
       "fi\n"
       "cat > /dev/null\n"
       "echo '" + claude.dump() + "'\n",
       "--model claude-haiku-4-5-20251001"},
      // Codex CLI writes its answer to the file named after -o.
      {"cli.codex", "codex", "gpt-5.5",
       "if [ \"$1\" = login ]; then echo 'Logged in using ChatGPT'; exit 0; fi\n"
       "out=\n"
       "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
       "cat > /dev/null\n"
       "printf '%s' '" + std::string(kCleaned) + "' > \"$out\"\n",
       "-m gpt-5.5"},
      {"cli.gemini", "gemini", "gemini-2.5-pro", "cat > /dev/null\necho '" + gemini.dump() + "'\n",
       "-m gemini-2.5-pro"},
  };
  for (const auto& t : tools)
    if (t.provider == provider) return t;
  return tools[0];
}

fs::path tool_path(const Tool& tool) {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/nonexistent") / ".local" / "bin" / std::string(tool.program);
}

void place_fake_tool(const Tool& tool) {
  const fs::path path = tool_path(tool);
  testing::write_text(path, "#!/bin/sh\necho \"$*\" >> \"$0.runs\"\n" + tool.body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// One hands-free dictation by two `vorbellix --toggle` launches; false (the failure recorded) when it
// could not be driven.
bool dictate(Scene& scene) {
  const std::size_t before = scene.recordings_started();
  EXPECT_EQ(scene.launcher({"--toggle"}), 0) << "the first `vorbellix --toggle` failed";
  if (!scene.wait_for_recording(before, kRecordingLimit)) {
    ADD_FAILURE() << "the dictation's recording did not start\n" << scene.app_report();
    return false;
  }
  scene.pulse().speak(scene.speech());
  if (!scene.pulse().wait_spoken(15s) || !scene.pulse().wait_taken(15s)) {
    ADD_FAILURE() << "the speech did not reach the sound server";
    return false;
  }
  EXPECT_EQ(scene.launcher({"--toggle"}), 0) << "the second `vorbellix --toggle` failed";
  return true;
}

enum class Model { Ollama, OllamaDown, Tool, MissingTool };

struct Case {
  std::string name;
  Model model;
  // The tool's provider id, for Model::Tool.
  std::string_view tool;
  bool rules_first;
  // What the window and the history row's clean text hold after the dictation.
  std::string_view expected;
  // Whether the model was asked.
  bool asked;
  // A line the application's log holds afterwards (empty for none).
  std::string_view logged;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"ollama_cleans", Model::Ollama, "", false, kCleaned, true, "ollama: tidy:1b ready in"},
    // The rules leave this short, whole sentence nothing the model would add.
    {"ollama_after_rules", Model::Ollama, "", true, kDictatedText, false, "skipped: the rules left nothing for the model"},
    {"ollama_down", Model::OllamaDown, "", false, kDictatedText, false, "ollama is not running"},
    {"claude_cleans", Model::Tool, "cli.claude", false, kCleaned, true, ""},
    {"codex_cleans", Model::Tool, "cli.codex", false, kCleaned, true, ""},
    {"gemini_cleans", Model::Tool, "cli.gemini", false, kCleaned, true, ""},
    // Chosen, but not installed (and Settings never looked).
    {"claude_missing", Model::MissingTool, "cli.claude", false, kDictatedText, false, "Claude Code is not installed"},
};

class Cleanup : public ::testing::TestWithParam<Case> {};

TEST_P(Cleanup, TheChosenModelCleansTheDictation) {
  const Case& c = GetParam();
  std::unique_ptr<testing::FakeServer> ollama;
  if (c.model == Model::Ollama) {
    ASSERT_NO_THROW(ollama = fake_ollama()) << "Ollama's address is taken";
  }
  const bool tool = c.model == Model::Tool || c.model == Model::MissingTool;
  const Tool& fake = tool_of(c.tool);
  const nlohmann::json polish = {{"enabled", true},
                                 {"provider", tool ? fake.provider : "ollama"},
                                 {"model", tool ? fake.model : "tidy:1b"},
                                 {"rules_first", c.rules_first},
                                 // The sanitizer build starts a tool slowly.
                                 {"timeout_ms", 30000}};
  Scene scene("cleanup_" + c.name, nlohmann::json{{"polish", polish}}.dump());
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  // The application looks the tool up at each run, in the scene's home folder.
  if (c.model == Model::Tool) {
    ASSERT_NO_FATAL_FAILURE(place_fake_tool(fake));
  }
  ASSERT_TRUE(scene.focus_window());
  ASSERT_TRUE(dictate(scene));
  const std::string text = scene.wait_for_text(c.expected, kTextLimit);
  EXPECT_EQ(text, c.expected) << scene.app_report();

  // The row is marked delivered after the paste, and its side job fills in the recording's length.
  std::vector<HistoryRow> rows;
  (void)testing::poll_until(kTextLimit, [&] {
    rows = scene.history();
    return !rows.empty() && rows.back().audio_ms.has_value() && rows.back().injected_ok;
  });
  ASSERT_FALSE(rows.empty()) << scene.app_report();
  EXPECT_EQ(rows.back().raw_text, kDictatedText);
  EXPECT_EQ(rows.back().polished_text.value_or(rows.back().raw_text), c.expected);
  EXPECT_TRUE(rows.back().injected_ok);
  if (ollama) {
    // The clean-up's warm-up asks with an empty transcript; the dictation's own request holds its text.
    std::vector<testing::RecordedRequest> asked;
    for (auto& r : ollama->requests("POST", "/v1/chat/completions"))
      if (r.body.find(std::string(kDictatedText)) != std::string::npos) asked.push_back(std::move(r));
    EXPECT_EQ(asked.size(), c.asked ? 1u : 0u);
    for (const auto& r : asked) EXPECT_EQ(r.json().value("model", ""), "tidy:1b");
  }
  if (c.model == Model::Tool) {
    const std::string runs = testing::read_text(tool_path(fake).string() + ".runs");
    EXPECT_NE(runs.find(std::string(fake.asked)), std::string::npos) << runs;
  }
  if (c.model == Model::OllamaDown) {
    // The skipped clean-up offers the free model on this computer, once.
    EXPECT_TRUE(testing::poll_until(10s, [&] {
      const auto doc = nlohmann::json::parse(testing::read_text(scene.settings_file()), nullptr, false);
      return doc.is_object() && doc.contains("polish") && doc["polish"].value("free_model_offered", false);
    })) << scene.app_report();
  }
  if (!c.logged.empty()) {
    EXPECT_TRUE(testing::poll_until(10s, [&] { return scene.app_log_text().find(c.logged) != std::string::npos; }))
        << "the log lacks \"" << c.logged << "\"\n" << scene.app_report();
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, Cleanup, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vorbellix::e2e

#include "llm/cli/agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "llm/cli/fake_agent.hpp"
#include "llm/local/model_thread.hpp"
#include "llm/providers.hpp"

namespace vorbellix::llm::cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

CompletionRequest request(std::string model = "m1", std::string system = "Be brief.", std::string user = "hello") {
  CompletionRequest r;
  r.model = std::move(model);
  r.system = std::move(system);
  r.user = std::move(user);
  r.timeout_ms = 30000;
  return r;
}

TEST(CliAgent, ArgumentsEnvironmentAndInput) {
  struct Case {
    const char* name;
    CliTool tool;
    CompletionRequest request;
    bool streaming;
    Args args;
    Env env;
    std::string input;
  };
  const fs::path f = "/w";
  const std::vector<Case> cases = {
      {"claude, whole answer", CliTool::Claude, request(), false,
       {"-p", "--output-format", "json", "--model", "m1", "--system-prompt-file", "/w/system.md", "--tools", "",
        "--strict-mcp-config", "--no-session-persistence", "--setting-sources", ""},
       {}, "hello"},
      {"claude, streaming without a model", CliTool::Claude, request("   "), true,
       {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--system-prompt-file",
        "/w/system.md", "--tools", "", "--strict-mcp-config", "--no-session-persistence", "--setting-sources", ""},
       {}, "hello"},
      {"codex wraps the instructions", CliTool::Codex, request(" m2 ", " Be brief. "), false,
       {"exec", "--ephemeral", "--skip-git-repo-check", "-s", "read-only", "--ignore-user-config", "--ignore-rules", "-c",
        "project_doc_max_bytes=0", "--color", "never", "-m", "m2", "-o", "/w/answer.txt", "-"},
       {}, "<instructions>\n Be brief. \n</instructions>\n\nhello"},
      {"codex with a blank system text sends the user text alone", CliTool::Codex, request("", " \n"), false,
       {"exec", "--ephemeral", "--skip-git-repo-check", "-s", "read-only", "--ignore-user-config", "--ignore-rules", "-c",
        "project_doc_max_bytes=0", "--color", "never", "-o", "/w/answer.txt", "-"},
       {}, "hello"},
      {"gemini", CliTool::Gemini, request(), true,
       {"--output-format", "json", "-m", "m1", "--approval-mode", "default", "--extensions", "none", "-p",
        "Answer the request above."},
       {{"GEMINI_SYSTEM_MD", "/w/system.md"}}, "hello"},
  };
  for (const Case& c : cases) {
    const Invocation inv = invocation(c.tool, c.request, f, c.streaming);
    EXPECT_EQ(inv.args, c.args) << c.name;
    EXPECT_EQ(inv.extra_env, c.env) << c.name;
    EXPECT_EQ(inv.stdin_text, c.input) << c.name;
  }
}

TEST(CliAgent, ReadingTheAnswer) {
  struct Case {
    const char* name;
    CliTool tool;
    Outcome outcome;
    std::string answer_file;
    LlmResult<std::string> result;
  };
  const std::string stream_out =
      "{\"type\":\"system\"}\n{\"type\":\"stream_event\"}\r\n{\"type\":\"result\",\"result\":\" hi \"}\n";
  const std::vector<Case> cases = {
      {"claude json", CliTool::Claude, {"{\"type\":\"result\",\"result\":\"Hi.\"}", "", true}, "", "Hi."},
      {"claude not logged in", CliTool::Claude,
       {"{\"type\":\"result\",\"is_error\":true,\"result\":\"Not logged in · Please run /login\"}", "", false}, "",
       std::unexpected(LlmError::unauthorized("Claude"))},
      {"claude overloaded", CliTool::Claude, {"{\"is_error\":true,\"result\":\"API Error: overloaded\"}", "", false}, "",
       std::unexpected(LlmError::provider("API Error: overloaded"))},
      {"claude stream-json result line", CliTool::Claude, {stream_out, "", true}, "", " hi "},
      {"claude output that is no JSON", CliTool::Claude, {"garbage", "warning\nERROR: rate limited\n", false}, "",
       std::unexpected(LlmError::provider("rate limited"))},
      {"gemini response", CliTool::Gemini, {"  {\"response\":\"Done\"}\n", "", true}, "", "Done"},
      {"gemini error message", CliTool::Gemini, {"{\"error\":{\"message\":\"Request had 401 status\"}}", "", false}, "",
       std::unexpected(LlmError::unauthorized("Gemini"))},
      {"gemini without a response", CliTool::Gemini, {"{\"stats\":{}}", "", true}, "", ""},
      {"gemini no JSON", CliTool::Gemini, {"", "\n  \n", false}, "", std::unexpected(LlmError::provider("no answer"))},
      {"codex answer file", CliTool::Codex, {"ignored", "", true}, "From the file.", "From the file."},
      {"codex answer that is not UTF-8", CliTool::Codex, {"", "", true}, "\xFF\xFE", ""},
  };
  for (const Case& c : cases) {
    auto folder = make_work_folder();
    ASSERT_TRUE(folder);
    if (!c.answer_file.empty()) testing::write_text(*folder / "answer.txt", c.answer_file);
    EXPECT_EQ(read_answer(c.tool, c.outcome, *folder), c.result) << c.name;
    remove_work_folder(*folder);
  }
}

TEST(CliAgent, FailureTextFromStandardError) {
  struct Case {
    const char* name;
    CliTool tool;
    std::string err;
    LlmError error;
  };
  const std::string long_line(500, 'x');
  const std::vector<Case> cases = {
      {"the ERROR line wins, prefix gone", CliTool::Codex, "warning: slow\nERROR: the model is busy\n",
       LlmError::provider("the model is busy")},
      {"repeated prefixes", CliTool::Codex, "ERROR:ERROR:  twice \r\n", LlmError::provider("twice")},
      {"first non-blank line", CliTool::Gemini, "\n   \n  something broke \n", LlmError::provider("something broke")},
      {"blank only", CliTool::Gemini, "\n\n", LlmError::provider("no answer")},
      {"a sign-in word", CliTool::Codex, "ERROR: please log in again", LlmError::unauthorized("ChatGPT")},
      {"401", CliTool::Claude, "HTTP 401", LlmError::unauthorized("Claude")},
      {"cut to 300 characters", CliTool::Claude, long_line, LlmError::provider(std::string(300, 'x'))},
      {"characters, not bytes", CliTool::Claude, std::string(400, 'x') + "\xC3\xA9",
       LlmError::provider(std::string(300, 'x'))},
  };
  for (const Case& c : cases) EXPECT_EQ(run::cli_failure(c.tool, c.err), c.error) << c.name;
  EXPECT_EQ(run::classify_failure("Claude", std::string(299, 'a') + "\xC3\xA9zz"),
            LlmError::provider(std::string(299, 'a') + "\xC3\xA9"));
}

TEST(CliAgent, StreamLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> piece;
  };
  auto event = [](const std::string& delta) {
    return "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":" + delta + "}}\n";
  };
  const std::vector<Case> cases = {
      {"a text delta", event("{\"type\":\"text_delta\",\"text\":\"Hel\"}"), "Hel"},
      {"an empty text", event("{\"type\":\"text_delta\",\"text\":\"\"}"), std::nullopt},
      {"another delta kind", event("{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}"), std::nullopt},
      {"the word not in quotes", "{\"type\":\"stream_event\",\"note\":\"content_block_delta\"}", std::nullopt},
      {"the word in quotes but no JSON", "\"content_block_delta\" {", std::nullopt},
      {"not a stream event", "{\"type\":\"other\",\"event\":{\"type\":\"content_block_delta\"}}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(run::parse_stream_json(c.line), c.piece) << c.name;
}

TEST(CliAgent, ModelLists) {
  catalog::server::Catalog catalog;
  catalog::server::Vendor other;
  other.subscription_provider = "cli.codex";
  other.models.push_back({"gpt-x", "GPT X", {}, 200000, {}, true, true});
  catalog::server::Vendor anthropic;
  anthropic.subscription_provider = "cli.claude";
  anthropic.models.push_back({"claude-a", std::string(100, 'n'), {}, 200000, {}, true, false});
  anthropic.models.push_back({"-bad", "Bad", {}, {}, {}, true, false});
  anthropic.models.push_back({"has space", "Bad", {}, {}, {}, true, false});
  anthropic.models.push_back({"claude-b", std::string("  B\x01\xC2\x85 one "), {}, 1ull << 40, {}, true, false});
  anthropic.models.push_back({"claude-c", "   ", {}, {}, {}, true, false});
  anthropic.models.push_back({"claude-api", "API only", {}, {}, {}, false, false});
  catalog.vendors = {other, anthropic};
  const auto models = catalog_models(CliTool::Claude, catalog);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].display_name, std::string(80, 'n'));
  EXPECT_EQ(models[0].context_length, 200000u);
  EXPECT_EQ(models[1].display_name, "B one");
  EXPECT_EQ(models[1].context_length, std::nullopt);
  EXPECT_EQ(models[2].display_name, "claude-c");
  for (const auto& m : models) EXPECT_FALSE(m.supports_streaming);

  EXPECT_EQ(codex_listing("{\"models\":[{\"slug\":\"a\",\"visibility\":\"hide\"},{\"slug\":\"b\",\"visibility\":\"list\","
                          "\"display_name\":\"B\"},{\"slug\":\"c\",\"visibility\":\"list\"},{\"visibility\":\"list\"}]}"),
            (std::vector<ModelInfo>{{"b", "B", {}, {}, {}, false}, {"c", "c", {}, {}, {}, false}}));
  EXPECT_TRUE(codex_listing("not json").empty());

  std::vector<std::string> ids;
  for (const auto& m : builtin_models(CliTool::Gemini)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gemini-2.5-pro", "gemini-3.5-flash", "gemini-3.1-flash-lite",
                                           "gemini-3.1-pro-preview", "gemini-3-flash-preview"}));
  EXPECT_EQ(builtin_models(CliTool::Claude).size(), 11u);
}

TEST(CliAgent, CodexListingWithOnlyHiddenModelsFallsBackToTheBuiltInOne) {
  testing::TempHome home;
  testing::install_agent(home, "codex");
  testing::answer_with(home, "{\"models\":[{\"slug\":\"secret\",\"visibility\":\"hide\"}]}");
  const auto models = list_models(CliTool::Codex);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].id, "gpt-5.5");
  EXPECT_EQ(testing::recorded_lines(testing::record(home) / "argv"), (std::vector<std::string>{"[debug]", "[models]"}));
}

// Runs through fake agents in a temporary home.
struct CliRuns : ::testing::Test {
  testing::TempHome home;
  run::Gates gates;
};

TEST_F(CliRuns, EachAgentGetsItsArgumentsEnvironmentAndInputInAPrivateFolder) {
  struct Case {
    CliTool tool;
    std::string out;
    std::string answer_file;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {CliTool::Claude, "{\"type\":\"result\",\"result\":\" Hi from Claude \"}", "", "Hi from Claude"},
      {CliTool::Codex, "", "Hi from Codex\n", "Hi from Codex"},
      {CliTool::Gemini, "{\"response\":\"Hi from Gemini\"}", "", "Hi from Gemini"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(program(c.tool)));
    testing::install_agent(home, std::string(program(c.tool)));
    testing::answer_with(home, c.out);
    fs::remove(home.root() / "answer/answer.txt");
    if (!c.answer_file.empty()) testing::write_text(home.root() / "answer/answer.txt", c.answer_file);
    ::setenv("VX_NOT_FOR_AGENTS", "1", 1);
    const auto answer = CliProvider(c.tool, gates).complete(request("m1", "System text.", "User text."));
    ::unsetenv("VX_NOT_FOR_AGENTS");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.answer);
    const fs::path r = testing::record(home, run++);
    const fs::path cwd = testing::read_text(r / "cwd").substr(0, testing::read_text(r / "cwd").size() - 1);
    EXPECT_TRUE(cwd.filename().string().starts_with("vorbellix-cli-"));
    EXPECT_FALSE(fs::exists(cwd)) << "the work folder is removed";
    EXPECT_EQ(testing::read_text(r / "system.md"), "System text.");
    const std::string env = testing::read_text(r / "env");
    EXPECT_EQ(env.find("VX_NOT_FOR_AGENTS"), std::string::npos);
    EXPECT_NE(env.find("NO_COLOR=1\n"), std::string::npos);
    EXPECT_NE(env.find("PATH=" + (home.root() / ".local/bin").string() + ":"), std::string::npos);
    const auto argv = testing::recorded_lines(r / "argv");
    if (c.tool == CliTool::Gemini) {
      EXPECT_NE(env.find("GEMINI_SYSTEM_MD=" + (cwd / "system.md").string() + "\n"), std::string::npos);
      EXPECT_EQ(testing::read_text(r / "stdin"), "User text.");
    }
    if (c.tool == CliTool::Codex) {
      EXPECT_EQ(testing::read_text(r / "stdin"), "<instructions>\nSystem text.\n</instructions>\n\nUser text.");
      EXPECT_NE(std::find(argv.begin(), argv.end(), "[" + (cwd / "answer.txt").string() + "]"), argv.end());
    }
    if (c.tool == CliTool::Claude) {
      EXPECT_EQ(argv[0], "[-p]");
      EXPECT_NE(std::find(argv.begin(), argv.end(), "[" + (cwd / "system.md").string() + "]"), argv.end());
    }
  }
}

TEST_F(CliRuns, ClaudeStreamsItsPiecesAndAnswersWithTheResult) {
  testing::install_agent(home, "claude");
  auto delta = [](const std::string& text) {
    return "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
           "\"text\":\"" + text + "\"}}}\n";
  };
  // The last line has no line feed and still arrives.
  testing::answer_with(home, delta("One, ") + delta("two") + "{\"type\":\"result\",\"result\":\"One, two.\"}\n" +
                                 "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{"
                                 "\"type\":\"text_delta\",\"text\":\".\"}}}");
  std::vector<std::string> pieces;
  const auto answer =
      CliProvider(CliTool::Claude, gates).stream(request(), [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "One, two.");
  EXPECT_EQ(pieces, (std::vector<std::string>{"One, ", "two", "."}));
  EXPECT_EQ(testing::recorded_lines(testing::record(home) / "argv")[2], "[stream-json]");
}

TEST_F(CliRuns, WholeAnswerAgentsStreamOnceAndNotOnFailure) {
  testing::install_agent(home, "gemini");
  std::vector<std::string> pieces;
  auto on_delta = [&](std::string_view p) { pieces.emplace_back(p); };
  testing::answer_with(home, "{\"response\":\"  All of it  \"}");
  const auto answer = CliProvider(CliTool::Gemini, gates).stream(request(), on_delta);
  ASSERT_TRUE(answer);
  EXPECT_EQ(pieces, (std::vector<std::string>{"All of it"}));
  testing::answer_with(home, "{\"response\":\"\"}", "", 0);
  EXPECT_EQ(CliProvider(CliTool::Gemini, gates).stream(request(), on_delta).error(),
            LlmError::provider("Gemini returned nothing"));
  testing::answer_with(home, "oops", "ERROR: quota exceeded", 1);
  EXPECT_EQ(CliProvider(CliTool::Gemini, gates).stream(request(), on_delta).error(),
            LlmError::provider("quota exceeded"));
  EXPECT_EQ(pieces.size(), 1u);
}

TEST_F(CliRuns, AMissingAgentIsNotInstalled) {
  if (auto found = find_tool("codex"); found && !found->string().starts_with(home.root().string())) {
    GTEST_SKIP() << "this machine has a codex of its own";
  }
  EXPECT_EQ(CliProvider(CliTool::Codex, gates).complete(request()).error(),
            LlmError::message_of("Codex CLI is not installed"));
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(CliRuns, TheDeadlineKillsTheWholeGroup) {
  // Reads its input, starts a grandchild and hangs.
  testing::install_script(home, "claude", "cat >/dev/null\nsleep 1000 &\necho $! > \"$HOME/grandchild\"\nwait\n");
  auto r = request();
  r.timeout_ms = 2000;
  EXPECT_EQ(CliProvider(CliTool::Claude, gates).complete(r).error(), LlmError::timeout(2000));
  const auto pid = static_cast<pid_t>(std::stol(testing::read_text(home.root() / "grandchild")));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gone_or_zombie(pid) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(gone_or_zombie(pid)) << "the grandchild " << pid << " outlived the run";
  EXPECT_EQ(gates.of(CliTool::Claude).available(), 2) << "the permit is back";
}

TEST_F(CliRuns, AnAgentThatNeverReadsItsInputStillMeetsTheDeadline) {
  testing::install_script(home, "claude", "exec sleep 1000\n");
  auto r = request("m1", "s", std::string(4 << 20, 'x'));  // far more than a pipe holds
  r.timeout_ms = 300;
  EXPECT_EQ(CliProvider(CliTool::Claude, gates).complete(r).error(), LlmError::timeout(300));
}

TEST_F(CliRuns, AThirdRunOfOneAgentWaitsAtItsGate) {
  // Each run marks its start and waits until the test lets it go.
  testing::install_agent(home, "claude", "touch \"$HOME/started-$n\"\nwhile [ ! -e \"$HOME/go\" ]; do sleep 0.01; done\n");
  testing::install_agent(home, "gemini");
  testing::answer_with(home, "{\"type\":\"result\",\"result\":\"ok\",\"response\":\"ok\"}");
  std::vector<std::jthread> runs;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&] {
      if (CliProvider(CliTool::Claude, gates).complete(request())) ++answered;
    });
  }
  auto& gate = gates.of(CliTool::Claude);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto started = [&] {
    int n = 0;
    for (int i = 0; i < 8; ++i) n += fs::exists(home.root() / ("started-" + std::to_string(i))) ? 1 : 0;
    return n;
  };
  while ((gate.waiting() < 1 || started() < 2) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(gate.waiting(), 1);
  EXPECT_EQ(gate.available(), 0);
  EXPECT_EQ(started(), 2);
  // Another agent does not wait for Claude's gate.
  const auto other = CliProvider(CliTool::Gemini, gates).complete(request());
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(started(), 2);
  testing::write_text(home.root() / "go", "");
  runs.clear();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(started(), 3);
}

TEST_F(CliRuns, ALookedUpAgentRunsUnderTheGatesItWasGiven) {
  // Each run marks its start and waits until the test lets it go.
  testing::install_agent(home, "claude", "touch \"$HOME/started-$n\"\nwhile [ ! -e \"$HOME/go\" ]; do sleep 0.01; done\n");
  testing::answer_with(home, "{\"type\":\"result\",\"result\":\"ok\",\"response\":\"ok\"}");
  struct Case {
    const char* name;
    bool given;
    int available_while_running;
  };
  const Case cases[] = {
      {"given the gates", true, 1},
      {"with gates of its own", false, 2},
  };
  local::ModelDoor door;
  auto& gate = gates.of(CliTool::Claude);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.root() / "go");
    const auto provider = c.given ? provider_for_id({}, "cli.claude", door, gates) : provider_for_id({}, "cli.claude");
    ASSERT_TRUE(provider);
    LlmResult<std::string> answer = std::unexpected(LlmError::message_of("not run"));
    std::jthread run([&] { answer = provider->complete(request()); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto started = [&] {
      for (int i = 0; i < 8; ++i)
        if (fs::exists(home.root() / ("started-" + std::to_string(i)))) return true;
      return false;
    };
    while (!started() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(started());
    EXPECT_EQ(gate.available(), c.available_while_running);
    testing::write_text(home.root() / "go", "");
    run.join();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "ok");
    EXPECT_EQ(gate.available(), 2);
    for (int i = 0; i < 8; ++i) fs::remove(home.root() / ("started-" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace vorbellix::llm::cli

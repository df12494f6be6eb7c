#include "llm/cli/auth.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "fakes/temp_home.hpp"

namespace vorbellix::llm::cli::auth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ToolScripts : public ::testing::Test {
 protected:
  // A tool program in ~/.local/bin: a shell script that notes each run, then runs `body`.
  void tool(std::string_view program, const std::string& body) {
    const auto path = home.root() / ".local/bin" / std::string(program);
    testing::write_text(path, "#!/bin/sh\necho \"$@\" >> \"$HOME/runs-" + std::string(program) + "\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // The argument lists the tool was run with, one line each.
  std::vector<std::string> runs(std::string_view program) {
    std::vector<std::string> out;
    const auto file = home.root() / ("runs-" + std::string(program));
    if (!fs::exists(file)) return out;
    std::string text = testing::read_text(file);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  CliStatus probe_one(CliTool tool) { return signed_in(tool, host, 5s); }

  testing::TempHome home;
  PosixToolHost host;
};

CliStatus status(bool installed, bool in, std::optional<std::string> account, bool with_key) {
  CliStatus s;
  s.installed = installed;
  s.signed_in = in;
  s.account = std::move(account);
  s.with_key = with_key;
  return s;
}

TEST_F(ToolScripts, ClaudeCodeStatus) {
  struct Row {
    const char* name;
    std::string output;
    CliStatus expected;
  };
  const std::vector<Row> rows = {
      {"signed in with a plan", R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max"})",
       status(true, true, "max", false)},
      {"signed in without a plan", R"({"loggedIn":true,"authMethod":"claude.ai"})", status(true, true, std::nullopt, false)},
      {"a key", R"({"loggedIn":true,"authMethod":"api_key"})", status(true, false, std::nullopt, true)},
      {"no method", R"({"loggedIn":true})", status(true, false, std::nullopt, true)},
      {"signed out", R"({"loggedIn":false,"authMethod":"claude.ai"})", status(true, false, std::nullopt, false)},
      {"not an object", "[1]", status(true, false, std::nullopt, false)},
      {"not JSON", "Logged in", status(true, false, std::nullopt, false)},
  };
  EXPECT_EQ(probe_one(CliTool::Claude), status(false, false, std::nullopt, false)) << "not installed";
  for (const auto& row : rows) {
    tool("claude", "printf '%s' '" + row.output + "'\nexit 3");
    EXPECT_EQ(probe_one(CliTool::Claude), row.expected) << row.name;
  }
  EXPECT_EQ(runs("claude").back(), "auth status --json");
}

TEST_F(ToolScripts, CodexStatus) {
  struct Row {
    const char* name;
    std::string body;
    CliStatus expected;
  };
  const std::vector<Row> rows = {
      {"ChatGPT account", "echo 'Logged in using ChatGPT'", status(true, true, "ChatGPT", false)},
      {"a key, and ChatGPT only on a later line", "printf 'Logged in using an API key\\r\\nChatGPT\\n'",
       status(true, false, std::nullopt, true)},
      {"on standard error", "echo 'Logged in using ChatGPT' >&2", status(true, true, "ChatGPT", false)},
      {"not signed in", "echo 'Not logged in'", status(true, false, std::nullopt, false)},
  };
  for (const auto& row : rows) {
    tool("codex", row.body);
    EXPECT_EQ(probe_one(CliTool::Codex), row.expected) << row.name;
  }
  EXPECT_EQ(runs("codex").back(), "login status");
}

TEST_F(ToolScripts, GeminiReadsItsCredentialsFile) {
  tool("gemini", "exit 0");
  EXPECT_EQ(probe_one(CliTool::Gemini), status(true, false, std::nullopt, false));
  fs::create_directories(home.root() / ".gemini/oauth_creds.json");
  EXPECT_EQ(probe_one(CliTool::Gemini), status(true, false, std::nullopt, false)) << "a folder is not the file";
  fs::remove(home.root() / ".gemini/oauth_creds.json");
  testing::write_text(home.root() / ".gemini/oauth_creds.json", "{}");
  EXPECT_EQ(probe_one(CliTool::Gemini), status(true, true, "Google", false));
  EXPECT_TRUE(runs("gemini").empty()) << "the Gemini CLI is never run";
}

TEST_F(ToolScripts, ARunPastItsLimitCountsAsSignedOut) {
  tool("claude", "exec sleep 30");
  EXPECT_EQ(signed_in(CliTool::Claude, host, 300ms), status(true, false, std::nullopt, false));
}

TEST_F(ToolScripts, ProbeKeepsEntriesForAMinute) {
  tool("claude", R"(printf '{"loggedIn":true,"authMethod":"claude.ai"}')");
  tool("codex", "echo 'Logged in using ChatGPT'");
  Auth auth(std::make_shared<StatusCache>(), std::make_shared<PosixToolHost>());
  const auto first = auth.probe(false);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].status.signed_in);
  EXPECT_FALSE(first[2].status.installed);
  const auto again = auth.probe(false);
  EXPECT_EQ(runs("claude").size(), 1u) << "a fresh entry runs no tool";
  EXPECT_EQ(runs("codex").size(), 1u);
  fs::remove(home.root() / ".local/bin/claude");
  EXPECT_TRUE(auth.probe(false)[0].status.installed) << "still fresh";
  EXPECT_FALSE(auth.probe(true)[0].status.installed) << "a forced probe looks again";
}

TEST_F(ToolScripts, SignOut) {
  Auth auth(std::make_shared<StatusCache>(), std::make_shared<PosixToolHost>());
  struct Row {
    const char* name;
    std::string id;
    std::string error;
  };
  const std::vector<Row> before_install = {
      {"a bare name", "claude", "claude is not a subscription"},
      {"not installed", "cli.codex", "Codex CLI is not installed"},
      {"Gemini not installed", "cli.gemini", "Gemini CLI is not installed"},
  };
  for (const auto& row : before_install) EXPECT_EQ(auth.sign_out(row.id).error(), row.error) << row.name;
  tool("gemini", "exit 0");
  EXPECT_EQ(auth.sign_out("cli.gemini").error(), "Sign out of Gemini CLI with /auth inside it");
  EXPECT_TRUE(runs("gemini").empty());
  tool("codex", R"(if [ "$1" = logout ]; then touch "$HOME/out"; exit 1; fi
if [ -e "$HOME/out" ]; then echo 'Not logged in'; else echo 'Logged in using ChatGPT'; fi)");
  EXPECT_TRUE(auth.probe(false)[1].status.signed_in);
  EXPECT_TRUE(auth.sign_out("cli.codex").has_value()) << "a failing sign-out run still succeeds";
  EXPECT_EQ(runs("codex"), (std::vector<std::string>{"login status", "logout", "login status"}));
  EXPECT_FALSE(auth.probe(false)[1].status.signed_in) << "the state probed by the sign-out";
  EXPECT_EQ(runs("codex").size(), 3u) << "and no run of the tool again";
}

TEST_F(ToolScripts, BrowserSignInIsWatchedUntilItEnds) {
  tool("codex", R"(if [ "$1" = login ] && [ -z "$2" ]; then exec sleep 30; fi
echo 'Not logged in')");
  AuthOptions options;
  options.sign_in_deadline = 300ms;
  Auth auth(std::make_shared<StatusCache>(), std::make_shared<PosixToolHost>(), options);
  const auto program = host.find_tool("codex").value();
  auth.start_browser_sign_in(CliTool::Codex, program, {"login"});
  auth.start_browser_sign_in(CliTool::Codex, program, {"login"});
  EXPECT_TRUE(auth.is_signing_in(CliTool::Codex));
  for (int i = 0; i < 400 && (auth.is_signing_in(CliTool::Codex) || !auth.cached_status(CliTool::Codex)); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(auth.is_signing_in(CliTool::Codex)) << "killed at its deadline";
  EXPECT_EQ(auth.cached_status(CliTool::Codex), status(true, false, std::nullopt, false));
  const auto seen = runs("codex");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "login"), 1) << "the second request started nothing";

  tool("claude", "exit 7");
  auth.start_browser_sign_in(CliTool::Claude, host.find_tool("claude").value(), {"auth", "login", "--claudeai"});
  for (int i = 0; i < 400 && !auth.cached_status(CliTool::Claude); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(auth.is_signing_in(CliTool::Claude)) << "an exit of any status ends the watch";
  EXPECT_TRUE(auth.cached_status(CliTool::Claude)->installed);
}

}  // namespace
}  // namespace vorbellix::llm::cli::auth

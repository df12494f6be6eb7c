/*
 * Puts shell scripts named after the real tools into a temporary home's .local/bin and checks what
 * the status code makes of their output. Each script first notes its arguments in a file in the
 * home, so a test can compare the status it got and also how often, and with which arguments, the
 * tool ran. The first tests call signed_in directly. The later ones go through Auth and its
 * StatusCache, where the run list shows whether an answer came from the cache or from a new run,
 * and the last adds SignIns to follow a sign-in through to the probe after it.
 */
#include "llm/cli/auth.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"

namespace vorbellix::llm::cli::auth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ToolScripts : public ::testing::Test {
 protected:
  // A tool program in ~/.local/bin: a shell script that notes each run, then runs `body`.
  void tool(std::string_view program, const std::string& body) {
    const auto path = home.root() / ".local/bin" / std::string(program);
    // The note is written before the body, so a body that execs, exits early or gets killed is
    // still counted. It is appended, so runs add up when a test replaces the script halfway.
    testing::write_text(path, "#!/bin/sh\necho \"$@\" >> \"$HOME/runs-" + std::string(program) + "\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // The argument lists the tool was run with, one line each.
  std::vector<std::string> runs(std::string_view program) {
    std::vector<std::string> out;
    const auto file = home.root() / ("runs-" + std::string(program));
    // No file means the tool never ran, which callers see as an empty list.
    if (!fs::exists(file)) return out;
    std::string text = testing::read_text(file);
    // Each newline closes one entry: "login status\nlogout\n" gives [0, 12) and [13, 19), then the
    // search from 20 finds nothing and ends the loop. Text after the last newline is not returned.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  CliStatus probe_one(CliTool tool) { return signed_in(tool, host, 5s); }
  std::size_t count(std::string_view program, std::string_view args) {
    const auto seen = runs(program);
    // Compares whole lines, so "login" does not count a "login status" run.
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), args));
  }

  testing::TempHome home;
  SystemToolHost host;
};

// Builds an expected status from its four fields in order. A tool that works with a key is
// status(true, false, std::nullopt, true): installed and with_key, but not signed in.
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
  // A true loggedIn counts as signed in here when authMethod is "claude.ai"; with "api_key" or no
  // method it is reported as with_key instead. Output that is not a JSON object leaves both flags
  // false, yet the tool still counts as installed.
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
  // Has to come before the loop, which writes the first claude script.
  EXPECT_EQ(probe_one(CliTool::Claude), status(false, false, std::nullopt, false)) << "not installed";
  for (const auto& row : rows) {
    // The '%s' format keeps printf from interpreting the JSON, and the single quotes mean a row's
    // output must not contain one. Exiting with 3 shows that the answer is taken from the output
    // even when the run reports failure.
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
  // The first line decides: the key row has "ChatGPT" on its second line and must still come out
  // as with_key. Its doubled backslashes reach the shell as \r\n, which printf expands, so the
  // first line also ends in a carriage return.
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
  // Creates a directory under the credentials file's own name, which a bare existence check would
  // accept.
  fs::create_directories(home.root() / ".gemini/oauth_creds.json");
  EXPECT_EQ(probe_one(CliTool::Gemini), status(true, false, std::nullopt, false)) << "a folder is not the file";
  // The directory has to go before a file can be written at the same path.
  fs::remove(home.root() / ".gemini/oauth_creds.json");
  // An empty object is enough to count as signed in, so no particular field is required.
  testing::write_text(home.root() / ".gemini/oauth_creds.json", "{}");
  EXPECT_EQ(probe_one(CliTool::Gemini), status(true, true, "Google", false));
  EXPECT_TRUE(runs("gemini").empty()) << "the Gemini CLI is never run";
}

TEST_F(ToolScripts, ARunPastItsLimitCountsAsSignedOut) {
  // With exec, sleep takes over the shell's process, so stopping the tool stops the sleep too and
  // leaves no child behind.
  tool("claude", "exec sleep 30");
  EXPECT_EQ(signed_in(CliTool::Claude, host, 1s), status(true, false, std::nullopt, false));
}

TEST_F(ToolScripts, ProbeKeepsEntriesForAMinute) {
  tool("claude", R"(printf '{"loggedIn":true,"authMethod":"claude.ai"}')");
  tool("codex", "echo 'Logged in using ChatGPT'");
  Auth auth(std::make_shared<StatusCache>(), std::make_shared<SystemToolHost>());
  const auto first = auth.probe(false);
  // Entries come in the order Claude, Codex, Gemini, which the indexes below rely on. Gemini has
  // no script here, so entry 2 is not installed.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].status.signed_in);
  EXPECT_FALSE(first[2].status.installed);
  const auto again = auth.probe(false);
  EXPECT_EQ(runs("claude").size(), 1u) << "a fresh entry runs no tool";
  EXPECT_EQ(runs("codex").size(), 1u);
  // With the program gone, a cached entry and a new lookup give different answers, which tells the
  // two probes below apart.
  fs::remove(home.root() / ".local/bin/claude");
  EXPECT_TRUE(auth.probe(false)[0].status.installed) << "still fresh";
  EXPECT_FALSE(auth.probe(true)[0].status.installed) << "a forced probe looks again";
}

TEST_F(ToolScripts, RefreshAfterASignOutIsWhatTheNextProbeAnswers) {
  Auth auth(std::make_shared<StatusCache>(), std::make_shared<SystemToolHost>());
  // The file "out" carries the sign-out from one run to the next: logout creates it and exits with
  // 1, and later status runs answer "Not logged in" because it exists.
  tool("codex", R"(if [ "$1" = logout ]; then touch "$HOME/out"; exit 1; fi
if [ -e "$HOME/out" ]; then echo 'Not logged in'; else echo 'Logged in using ChatGPT'; fi)");
  EXPECT_TRUE(auth.probe(false)[1].status.signed_in);
  EXPECT_EQ(sign_out("cli.codex"), std::nullopt) << "a failing sign-out run still succeeds";
  EXPECT_TRUE(auth.refresh(CliTool::Codex));
  // The sign-out adds just the logout run; the second "login status" comes from refresh.
  EXPECT_EQ(runs("codex"), (std::vector<std::string>{"login status", "logout", "login status"}));
  EXPECT_FALSE(auth.probe(false)[1].status.signed_in) << "the state probed after the sign-out";
  EXPECT_EQ(runs("codex").size(), 3u) << "and no run of the tool again";
}

TEST_F(ToolScripts, AWatchedSignInEndsWithTheToolProbedAgain) {
  // A lone "login" is the sign-in and hangs, while the probe's "login status" has a second
  // argument and falls through to the answer.
  tool("codex", R"(if [ "$1" = login ] && [ -z "$2" ]; then exec sleep 30; fi
echo 'Not logged in')");
  // Ends once the test has asked twice: an exit before the second request would let it start a run.
  tool("claude", R"(while [ ! -e "$HOME/asked-twice" ]; do sleep 0.01; done
exit 7)");
  core::log::Capture logs;
  SignIns sign_ins;
  Auth auth(std::make_shared<StatusCache>(), std::make_shared<SystemToolHost>(), {}, sign_ins);
  struct Row {
    const char* name;
    CliTool tool;
    std::vector<std::string> args;
    std::string program;
    std::string started;  // how the sign-in run shows in the tool's runs
    std::chrono::seconds limit;
    bool timed_out;
  };
  const std::vector<Row> rows = {
      {"killed at its deadline", CliTool::Codex, {"login"}, "codex", "login", 1s, true},
      {"an exit of any status ends the watch", CliTool::Claude, {"auth", "login", "--claudeai"}, "claude",
       "auth login --claudeai", 30s, false},
  };
  for (const auto& row : rows) {
    const auto program = host.find_tool(row.program).value();
    EXPECT_TRUE(sign_ins.start(row.tool, program, row.args, row.limit, auth.refresher())) << row.name;
    EXPECT_FALSE(sign_ins.start(row.tool, program, row.args, row.limit, auth.refresher())) << row.name;
    testing::write_text(home.root() / "asked-twice", "");
    if (row.timed_out) {
      EXPECT_TRUE(auth.is_signing_in(row.tool)) << row.name;
    }
    // Nothing has probed this tool through auth before, so a cached status can come only from the
    // probe after the sign-in. That holds because each row uses a different tool.
    ASSERT_TRUE(vorbellix::testing::wait_until("the probe after the sign-in", 30s, [&] { return auth.cached_status(row.tool).has_value(); }))
        << row.name << ": probed once the sign-in ended";
    EXPECT_FALSE(auth.is_signing_in(row.tool)) << row.name;
    EXPECT_TRUE(auth.cached_status(row.tool)->installed) << row.name;
    EXPECT_FALSE(auth.cached_status(row.tool)->signed_in) << row.name;
    EXPECT_EQ(count(row.program, row.started), 1u) << row.name << ": the second request started nothing";
    // The capture spans both rows, but the message begins with the provider id, so the first row's
    // timeout cannot match in the second.
    EXPECT_EQ(logs.contains(core::log::Level::Info, std::string(provider_id(row.tool)) + " sign-in was not finished in the browser"),
              row.timed_out)
        << row.name;
  }
}

}  // namespace
}  // namespace vorbellix::llm::cli::auth

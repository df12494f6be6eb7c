/*
 * Checks the sign-in and sign-out entry points against fake agents in a temporary home. Both
 * report through an optional string: nullopt means it went well, otherwise it holds the message to
 * show. Gemini's sign-in writes a script and hands its path to a callback that opens a terminal,
 * while Codex's runs the tool itself and is tracked in SignIns until it ends.
 */
#include "llm/cli/sign_in.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "llm/cli/agent.hpp"
#include "llm/cli/fake_agent.hpp"

namespace vorbellix::llm::cli {
namespace {

namespace fs = std::filesystem;

// The agent of `program` when the temporary home holds it (and no agent of this machine would
// answer in its place).
bool only_fakes(const testing::TempHome& home) {
  for (const char* p : {"claude", "codex", "gemini"}) {
    // A program found nowhere is fine; a hit whose path does not begin with the home's path makes
    // the answer false.
    if (auto found = find_tool(p); found && !found->string().starts_with(home.root().string())) return false;
  }
  return true;
}

TEST(CliSignIn, TheGeminiScriptQuotesTheProgramPath) {
  // A single quote cannot be escaped inside single quotes, so it's becomes it'\''s: close the
  // string, add an escaped quote, open it again. The -il flags ask for an interactive login shell,
  // which reads the user's startup files.
  EXPECT_EQ(gemini_sign_in_script("/opt/it's here/gemini", "/bin/zsh"),
            "#!/bin/zsh -il\n"
            "echo 'Choose \"Sign in with Google\", then close this window.'\n"
            "'/opt/it'\\''s here/gemini'\n");
}

TEST(CliSignIn, TheScriptIsWrittenIntoAPrivateFolder) {
  auto script = write_gemini_sign_in_script("/usr/bin/gemini");
  ASSERT_TRUE(script) << script.error().text;
  EXPECT_EQ(script->filename(), "vorbellix-gemini-sign-in.command");
  struct stat st {};
  ASSERT_EQ(::stat(script->parent_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner alone may enter the
  // folder, and below, run the script.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(script->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(testing::read_text(*script).find("\n'/usr/bin/gemini'\n"), std::string::npos);
  // The folder outlives the call that made it, so the test removes it.
  remove_work_folder(script->parent_path());
}

TEST(CliSignIn, Refusals) {
  testing::TempHome home;
  // A codex outside the home would be found too, and the "not installed" case could then act on
  // it.
  if (!only_fakes(home)) GTEST_SKIP() << "this machine has agents of its own";
  struct Case {
    const char* name;
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not an agent", "openai", "openai is not a subscription"},
      {"not installed", "cli.codex", "Codex CLI is not installed"},
  };
  SignIns sign_ins;
  for (const Case& c : cases) {
    // The callback fails with a different text, so getting c.message shows the refusal did not
    // come from the terminal.
    EXPECT_EQ(sign_in(c.id, [](const fs::path&) -> core::Status { return core::fail("no terminal"); }, sign_ins), c.message)
        << c.name;
    EXPECT_EQ(sign_out(c.id), c.message) << c.name;
  }
  EXPECT_EQ(setup_page("openai").error(), "openai is not a subscription");
  EXPECT_EQ(*setup_page("cli.gemini"), "https://geminicli.com/docs/get-started/installation");
}

TEST(CliSignIn, GeminiOpensItsScriptInATerminal) {
  testing::TempHome home;
  const auto program = testing::install_agent(home, "gemini");
  std::vector<fs::path> opened;
  SignIns sign_ins;
  EXPECT_EQ(sign_in("cli.gemini", [&](const fs::path& script) -> core::Status {
              opened.push_back(script);
              return {};
            }, sign_ins),
            std::nullopt);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(testing::read_text(opened[0]).find("'" + program.string() + "'"), std::string::npos);
  remove_work_folder(opened[0].parent_path());
  // An error from the callback is passed on as the result.
  EXPECT_EQ(sign_in("cli.gemini", [](const fs::path&) -> core::Status { return core::fail("no terminal here"); },
                    sign_ins),
            "no terminal here");
  EXPECT_EQ(sign_out("cli.gemini"), "Sign out of Gemini CLI with /auth inside it");
}

TEST(CliSignIn, ASignInStillRunningIsNotStartedTwice) {
  testing::TempHome home;
  // The agent records its arguments first and then waits for the file "go", which keeps the first
  // sign-in running during the second call.
  testing::install_agent(home, "codex", "while [ ! -e \"$HOME/go\" ]; do sleep 0.01; done\n");
  SignIns sign_ins;
  const auto no_terminal = [](const fs::path&) -> core::Status { return core::fail("unused"); };
  EXPECT_EQ(sign_in("cli.codex", no_terminal, sign_ins), std::nullopt);
  EXPECT_TRUE(sign_ins.running(CliTool::Codex));
  // Returns the same nullopt as the first call; that no second run began shows in the missing
  // record folder 1 below.
  EXPECT_EQ(sign_in("cli.codex", no_terminal, sign_ins), std::nullopt);
  testing::write_text(home.root() / "go", "");
  // The deadline turns a sign-in that never ends into a failed assertion instead of a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sign_ins.running(CliTool::Codex) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_FALSE(sign_ins.running(CliTool::Codex));
  EXPECT_EQ(testing::recorded_lines(testing::record(home) / "argv"), (std::vector<std::string>{"[login]"}));
  EXPECT_FALSE(fs::exists(testing::record(home, 1))) << "the second call started nothing";
}

TEST(CliSignIn, ASignInThatNeverEndsIsStoppedAtItsLimit) {
  testing::TempHome home;
  const auto program = testing::install_script(home, "claude", "exec sleep 1000\n");
  core::log::Capture logs;
  // Called directly rather than through SignIns; it returns once the one-second limit has stopped
  // the tool, so the log can be checked right away.
  run_sign_in(CliTool::Claude, program, {"auth", "login", "--claudeai"}, std::chrono::seconds(1));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "cli.claude sign-in was not finished in the browser"));
}

TEST(CliSignIn, ClaudeSignsOutWithItsOwnCommand) {
  testing::TempHome home;
  testing::install_agent(home, "claude");
  EXPECT_EQ(sign_out("cli.claude"), std::nullopt);
  // The record holds one line per argument, so this also proves that "auth" and "logout" were
  // passed separately.
  EXPECT_EQ(testing::recorded_lines(testing::record(home) / "argv"), (std::vector<std::string>{"[auth]", "[logout]"}));
}

}  // namespace
}  // namespace vorbellix::llm::cli

/*
 * Covers how a command-line tool is located and run: the fixed install folders, the path a login
 * shell reports, the environment built from both, the private folder and files for output, and a
 * run with a time limit. Parsing of shell output is tested on plain strings and the probe on real
 * scripts, so a parsing fault and a process fault show up apart.
 */
#include "llm/cli/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "llm/cli/fake_agent.hpp"

namespace vorbellix::llm::cli {
namespace {

namespace fs = std::filesystem;

TEST(CliTools, InstallFoldersInOrder) {
  EXPECT_EQ(tool_folders("/h"),
            (std::vector<fs::path>{"/h/.local/bin", "/h/.codex/packages/standalone/current/bin", "/h/.npm-global/bin",
                                   "/h/.bun/bin", "/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(tool_folders(std::nullopt), (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST(CliTools, FindsTheFirstRegularFile) {
  testing::TempHome home;
  const fs::path a = home.root() / "a";
  const fs::path b = home.root() / "b";
  const fs::path c = home.root() / "c";
  fs::create_directories(a / "claude");                 // a folder named like the program
  fs::create_directories(b);
  fs::create_symlink(home.root() / "nowhere", b / "claude");  // dangling
  testing::write_text(c / "real", "x");
  fs::create_symlink(c / "real", c / "claude");         // a link to a file counts
  testing::write_text(home.root() / "d/claude", "x");
  // Folders are tried before shell entries, each in list order. Here a holds a directory and b a
  // dangling link, so both are passed over; c and d each hold a match, and c wins by coming first.
  const std::vector<fs::path> folders = {a, b};
  const std::vector<std::string> shell = {c.string(), (home.root() / "d").string()};
  EXPECT_EQ(find_tool_in("claude", folders, shell), c / "claude");
  EXPECT_EQ(find_tool_in("codex", folders, shell), std::nullopt);
  const std::vector<fs::path> first = {home.root() / "d"};
  EXPECT_EQ(find_tool_in("claude", first, shell), home.root() / "d/claude");
}

TEST(CliTools, ReadsTheShellPathBetweenTheMarkers) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> path;
  };
  const std::string m(kPathMarker);
  // Markers on both sides let the path be cut out of whatever startup files print around it. Only
  // absolute entries survive: ".:bin:/a:~/x" leaves "/a", since "~" is not expanded.
  const std::vector<Case> cases = {
      {"plain", m + "/a:/b" + m, {"/a", "/b"}},
      {"greeting before, noise after", "Welcome!\n" + m + "/a:/b" + m + "bye", {"/a", "/b"}},
      {"empty entries dropped", m + "/a::/b:" + m, {"/a", "/b"}},
      {"relative entries dropped", m + ".:bin:/a:~/x" + m, {"/a"}},
      {"no second marker: to the end", m + "/a:/b", {"/a", "/b"}},
      {"no marker", "/a:/b", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_shell_path(c.output), c.path) << c.name;
  EXPECT_EQ(login_shell_command(), "printf '__VORBELLIX_PATH__%s__VORBELLIX_PATH__' \"$PATH\"");
}

TEST(CliTools, ProbesALoginShell) {
  testing::TempHome home;
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> path;
    bool warned;
  };
  // The first script exits with 9 unless its first argument is -ilc, then evaluates the passed
  // command against a path of its own; its final status 3 must not discard the answer. In the last
  // one exec puts sleep in the shell's own process, so ending that process leaves no sleep behind.
  const std::vector<Case> cases = {
      {"greets, then prints the path; its status does not matter",
       "[ \"$1\" = -ilc ] || exit 9\necho hello\nPATH=/x/bin:/usr/bin\neval \"$2\"\nexit 3\n", {"/x/bin", "/usr/bin"}, false},
      {"prints no marker", "echo nothing\n", {}, false},
      {"hangs past the limit", "exec sleep 30\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shell = testing::install_script(home, "fake-shell", c.body);
    core::log::Capture logs;
    EXPECT_EQ(probe_login_shell(shell, std::chrono::seconds(1)), c.path);
    // A shell that prints no marker gives the same empty path as one that hangs; only the hang is
    // logged.
    EXPECT_EQ(logs.contains(core::log::Level::Warn, shell.string() + " did not answer in time"), c.warned);
  }
}

TEST(CliTools, AChildGetsOnlyTheBaseEnvironmentAndItsPath) {
  testing::TempHome home;
  ::setenv("VX_SOMETHING_PRIVATE", "secret", 1);
  const fs::path program = home.root() / ".local/bin/claude";
  const std::vector<std::string> shell = {"/opt/tools/bin"};
  const Env env = child_environment_with(program, shell);
  ::unsetenv("VX_SOMETHING_PRIVATE");
  std::vector<std::string> names;
  std::string path;
  for (const auto& [name, value] : env) {
    names.push_back(name);
    if (name == "PATH") path = value;
  }
  for (const auto& n : names) {
    EXPECT_TRUE(n == "HOME" || n == "USER" || n == "LOGNAME" || n == "TMPDIR" || n == "SHELL" || n == "PATH" ||
                n == "LANG" || n == "NO_COLOR")
        << n;
  }
  EXPECT_EQ(names.front(), "HOME");
  // The program's own folder comes first, then the shell's entries, then the system folders.
  EXPECT_EQ(path, (home.root() / ".local/bin").string() + ":/opt/tools/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(env[env.size() - 2], (std::pair<std::string, std::string>{"LANG", "en_US.UTF-8"}));
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"NO_COLOR", "1"}));
}

TEST(CliTools, WorkFoldersAndOutputFilesArePrivate) {
  auto a = make_work_folder();
  auto b = make_work_folder();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().string().starts_with("vorbellix-cli-"));
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // The block ends the life of files before the second open, so the refusal below comes from the
    // names on disk and not from handles still held.
    auto files = open_output_files(*a);
    ASSERT_TRUE(files) << files.error().text;
    ASSERT_EQ(::stat(files->out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Files are created, never reused: a name that exists (or a planted link) is refused.
  EXPECT_FALSE(open_output_files(*a));
  fs::create_symlink("/etc/passwd", *b / "stdout.txt");
  EXPECT_FALSE(open_output_files(*b));
  remove_work_folder(*a);
  remove_work_folder(*b);
  EXPECT_FALSE(fs::exists(*a));
}

TEST(CliTools, BoundedRunsGiveTheOutcome) {
  testing::TempHome home;
  const auto ok = testing::install_script(home, "ok", "echo out; echo err >&2; exit 0\n");
  // Octal 303 is 0xC3, the lead byte of a two-byte UTF-8 character with nothing after it, so the
  // output must end in the replacement character EF BF BD.
  const auto bad = testing::install_script(home, "bad", "printf 'caf\\303'; exit 2\n");
  const Env env = {{"PATH", "/usr/bin:/bin"}};
  const auto a = run_bounded(ok, {}, std::chrono::seconds(10), env);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->out, "out\n");
  EXPECT_EQ(a->err, "err\n");
  EXPECT_TRUE(a->success);
  const auto b = run_bounded(bad, {}, std::chrono::seconds(10), env);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->out, "caf\xEF\xBF\xBD");
  EXPECT_FALSE(b->success);
  // A program that cannot start gives an error, while one that exits with 2 gives a result whose
  // success is false.
  EXPECT_FALSE(run_bounded(home.root() / "missing", {}, std::chrono::seconds(10), env));
}

}  // namespace
}  // namespace vorbellix::llm::cli

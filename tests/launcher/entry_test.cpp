/*
 * Tests how a command line is answered before the desktop app starts: whether the app should run,
 * which exit code results and what text reaches each stream. Most cases go through `call`, which
 * runs `dispatch_quick` in this process on string streams; the write-failure and thread tests call
 * it directly, with a refusing stream or in a forked child. The running state is tested by taking
 * and releasing real file locks, then comparing `app_is_running` and the first line of `status`.
 * Those steps share one lock file and build on each other, so their order matters.
 */
#include "launcher/entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

#include <fmt/format.h>

#include "launcher/usage.hpp"
#include "core/json.hpp"
#include "core/threads.hpp"
#include "fakes/refusing_stream.hpp"
#include "fakes/temp_home.hpp"
#include "models/registry.hpp"
#include "assets/context.hpp"
#include "core/fs.hpp"
#include "platform/plugins/single_instance.hpp"

namespace vorbellix::launcher::entry {
namespace {

struct Out {
  Dispatch d;
  std::string out, err;
};

// An empty result is recorded as a failure but does not stop the test: the caller gets a default
// `Dispatch` and goes on comparing.
Out call(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto d = dispatch_quick(args, out, err);
  EXPECT_TRUE(d.has_value());
  return {d.value_or(Dispatch{}), out.str(), err.str()};
}

TEST(Usage, ExactBytes) {
  EXPECT_EQ(launcher::kUsage.size(), 578u);
  auto help = call({"--help"});
  EXPECT_FALSE(help.d.run_app);
  EXPECT_EQ(help.d.exit_code, 0);
  EXPECT_EQ(help.out, std::string(launcher::kUsage) + "\n");
  EXPECT_EQ(help.err, "");
  // Every description starts in column 34.
  std::istringstream lines{std::string(launcher::kUsage)};
  // Column 34 is index 33, so index 32 must be the last blank before the description. The size
  // check keeps both indexes inside the line and skips command lines too short to carry a
  // description.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  vorbellix ") && line.size() > 33) {
      EXPECT_EQ(line[32], ' ') << line;
      EXPECT_NE(line[33], ' ') << line;
    }
  }
}

TEST(Dispatch, CommandWords) {
  struct Row {
    std::vector<std::string> args;
    bool run_app;
    int code;
  };
  // The first word decides, and its case counts: `help` is answered with 0 but `HELP` gives 2, and
  // `--json status` gives 2 although `status` follows. A bare `-psn` is refused, while
  // `-psn_0_12345` opens the app.
  const Row rows[] = {
      {{}, true, 0},
      {{"--toggle"}, true, 0},
      {{"--cancel", "x"}, true, 0},
      {{"-psn_0_12345"}, true, 0},
      {{"-h"}, false, 0},
      {{"help"}, false, 0},
      {{"-psn"}, false, 2},
      {{"HELP"}, false, 2},
      {{"Status"}, false, 2},
      {{"--json", "status"}, false, 2},
  };
  for (const auto& r : rows) {
    testing::TempHome home;
    auto o = call(r.args);
    EXPECT_EQ(o.d.run_app, r.run_app) << (r.args.empty() ? "(none)" : r.args[0]);
    EXPECT_EQ(o.d.exit_code, r.code) << (r.args.empty() ? "(none)" : r.args[0]);
  }
  auto bad = call({"frobnicate"});
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "vorbellix: no such command: frobnicate\n\n" + std::string(launcher::kUsage) + "\n");
}

// A reader that takes nothing: a full disk, or a pipe whose reader went away.
// An answer that never reached standard output ends the command with an error, not a success.
TEST(Dispatch, AnAnswerThatCannotBeWrittenFails) {
  // Only the first element spells out its type; the braced ones after it are converted to the same
  // vector type.
  for (const auto& args : {std::vector<std::string>{"status"}, {"status", "--json"}, {"--help"}, {"help"}}) {
    testing::TempHome home;
    testing::RefusingStream out;
    std::ostringstream err;
    const auto d = dispatch_quick(args, out, err);
    ASSERT_TRUE(d.has_value()) << args.back();
    EXPECT_EQ(d->exit_code, 1) << args.back();
    EXPECT_EQ(err.str(), "vorbellix: could not write to standard output\n") << args.back();
  }
}

TEST(Status, TextAndJsonOnAnEmptyHome) {
  testing::TempHome home;
  auto text = call({"status"});
  EXPECT_EQ(text.d.exit_code, 0);
  // `regex_match` must cover the whole output, so an extra line or a missing final newline fails.
  // Both yes and no pass here.
  EXPECT_TRUE(std::regex_match(text.out,
                               std::regex("running   (yes|no)\n"
                                          "speech    local\\.auto / whisper-large-v3-turbo  \\(not downloaded\\)\n"
                                          "cleanup   local\\.llama / gemma-4-e4b-it\n")))
      << text.out;
  // The second form shows that `--json` is found behind a stray word, which is itself ignored.
  for (const auto& args : {std::vector<std::string>{"status", "--json"}, {"status", "x", "--json"}}) {
    auto json = call(args);
    EXPECT_TRUE(std::regex_match(
        json.out,
        std::regex("\\{\"polish\":\\{\"enabled\":true,\"model\":\"gemma-4-e4b-it\",\"provider\":\"local\\.llama\"\\},"
                   "\"running\":(true|false),"
                   "\"stt\":\\{\"downloaded\":false,\"model\":\"whisper-large-v3-turbo\",\"provider\":\"local\\.auto\"\\}\\}\n")))
        << json.out;
  }
}

// `status` answers for this user's application: the instance holding the single-instance lock, not
// any process that happens to be named vorbellix (a benchmark's, another build's command line).
TEST(Status, RunningIsTheInstanceHoldingItsLock) {
  testing::TempHome home;
  const auto lock = platform::plugins::single_instance_lock(assets::identity().identifier);
  // Thirteen characters tell the two answers apart: "running   no" is 12 and brings its newline
  // along, "running   yes" is 13 and fills the cut without one.
  auto running_line = [] { return call({"status"}).out.substr(0, 13); };
  EXPECT_FALSE(app_is_running()) << "no lock file";
  EXPECT_EQ(running_line(), "running   no\n");

  std::filesystem::create_directories(lock.parent_path());
  // The temporary stream closes at the end of this statement, leaving a file that exists with no
  // holder.
  std::ofstream(lock).put('\n');
  EXPECT_FALSE(app_is_running()) << "a lock file that nobody holds";

  // A program named vorbellix of this user runs; the pipe closes when its exec has given it that name.
  const auto exe = home.root() / "bin" / "vorbellix";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file("/bin/sleep", exe);
  int exec_done[2];
  // Close-on-exec shuts the child's write end once its exec succeeds. The parent must close its
  // own copy before reading, or the read would never see the end of the pipe.
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t namesake = ::fork();
  ASSERT_GE(namesake, 0);
  if (namesake == 0) {
    ::execl(exe.c_str(), "vorbellix", "60", nullptr);
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte;
  // A read interrupted by a signal is repeated; end of file returns 0 and ends the loop.
  while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);
  EXPECT_FALSE(app_is_running()) << "a namesake without the instance's lock";
  EXPECT_EQ(running_line(), "running   no\n");

  {
    // The holder and the check share one process, so the lock has to conflict between two opens of
    // the same file; a POSIX record lock, owned by the process, would not. The block's end
    // releases it for the check that follows.
    auto held = core::fs::FileLock::on_file(lock);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(app_is_running()) << "the instance holds its lock";
    EXPECT_EQ(running_line(), "running   yes");
  }
  EXPECT_FALSE(app_is_running()) << "the instance has let its lock go";
  EXPECT_TRUE(std::filesystem::exists(lock)) << "asking took nothing away";
  ::kill(namesake, SIGKILL);
  ::waitpid(namesake, nullptr, 0);
}

// Another user's instance is not this user's app: their lock lies in their own runtime folder.
TEST(Status, AnotherUsersInstanceIsNotCounted) {
  testing::TempHome home;
  const auto other = home.root() / "other-runtime" / "com.brindlet.vorbellix" / "single-instance.lock";
  std::filesystem::create_directories(other.parent_path());
  auto held = core::fs::FileLock::on_file(other);
  ASSERT_TRUE(held.has_value());
  // Proves the other lock is really held, so the "not running" below comes from where it lies and
  // not from a failed lock.
  EXPECT_TRUE(instance_lock_held(other));
  EXPECT_FALSE(app_is_running());
  EXPECT_FALSE(instance_lock_held(home.root() / "missing" / "single-instance.lock"));
}

// The quick commands stay on one thread and load no model: run them in a forked child, which
// starts with only the calling thread.
TEST(Status, QuickCommandsStartNoThreadsAndLoadNoModel) {
  testing::TempHome home;
  for (const char* word : {"status", "--help"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ostringstream out, err;
      (void)dispatch_quick({word, "--json"}, out, err);
      const bool ok = core::threads::process_thread_count() == 1 && models::registry::model_loads() == 0;
      // `_exit` skips the exit handlers and buffered output the child inherited from the test
      // program.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal fails too, since `WIFEXITED` is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << word;
  }
}

}  // namespace
}  // namespace vorbellix::launcher::entry

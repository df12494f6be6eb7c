#include "launcher/entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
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
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "models/registry.hpp"

namespace vorbellix::launcher::entry {
namespace {

struct Out {
  Dispatch d;
  std::string out, err;
};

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

TEST(Status, TextAndJsonOnAnEmptyHome) {
  testing::TempHome home;
  auto text = call({"status"});
  EXPECT_EQ(text.d.exit_code, 0);
  EXPECT_TRUE(std::regex_match(text.out,
                               std::regex("running   (yes|no)\n"
                                          "speech    local\\.auto / whisper-large-v3-turbo  \\(not downloaded\\)\n"
                                          "cleanup   local\\.llama / gemma-4-e4b-it\n")))
      << text.out;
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

// A made-up /proc: one row per listing, each process a folder with its kernel name and status.
TEST(Status, ProcessListing) {
  struct Proc {
    std::string entry;
    std::optional<std::string> comm, status;
    std::optional<unsigned> owner = std::nullopt;  // of the process's folder (root otherwise)
  };
  auto uids = [](unsigned real, unsigned effective) {
    return fmt::format("Name:\tvorbellix\nUmask:\t0022\nUid:\t{}\t{}\t{}\t{}\nGid:\t0\t0\t0\t0\n", real, effective,
                       effective, effective);
  };
  struct Row {
    const char* name;
    std::vector<Proc> procs;
    bool listed;
  };
  const Row rows[] = {
      {"empty", {}, false},
      {"only ourselves", {{"10", "vorbellix\n", uids(7, 7)}}, false},
      {"another of ours", {{"10", "vorbellix\n", uids(7, 7)}, {"11", "vorbellix\n", uids(7, 7)}}, true},
      {"another user's", {{"11", "vorbellix\n", uids(8, 8)}}, false},
      {"the effective id counts", {{"11", "vorbellix\n", uids(8, 7)}}, true},
      {"real id alone is not enough", {{"11", "vorbellix\n", uids(7, 8)}}, false},
      {"longer name", {{"11", "vorbellix-app\n", uids(7, 7)}}, false},
      {"shorter name", {{"11", "vorbelli\n", uids(7, 7)}}, false},
      {"other case", {{"11", "Vorbellix\n", uids(7, 7)}}, false},
      {"no line feed", {{"11", "vorbellix", uids(7, 7)}}, false},
      {"not a process folder", {{"self", "vorbellix\n", uids(7, 7)}, {"11x", "vorbellix\n", uids(7, 7)}}, false},
      {"gone before its name was read", {{"11", std::nullopt, uids(7, 7)}}, false},
      {"gone before its status was read", {{"11", "vorbellix\n", std::nullopt}}, false},
      {"status without ids", {{"11", "vorbellix\n", "Name:\tvorbellix\n"}}, false},
      {"folder of our user", {{"11", "vorbellix\n", uids(7, 7), 7u}}, true},
      {"folder of another user", {{"11", "vorbellix\n", uids(7, 7), 8u}}, false},
      {"one of many", {{"3", "bash\n", uids(7, 7)}, {"4", "vorbellix\n", uids(9, 9)}, {"12", "vorbellix\n", uids(7, 7)}},
       true},
  };
  for (const auto& r : rows) {
    testing::TempHome home;
    const auto proc = home.root() / "proc";
    std::filesystem::create_directories(proc);
    bool skipped = false;
    for (const auto& p : r.procs) {
      std::filesystem::create_directories(proc / p.entry);
      if (p.comm) std::ofstream(proc / p.entry / "comm") << *p.comm;
      if (p.status) std::ofstream(proc / p.entry / "status") << *p.status;
      // Giving a folder away needs root.
      if (p.owner) skipped = skipped || ::chown((proc / p.entry).c_str(), *p.owner, 0) != 0;
    }
    if (skipped) continue;
    EXPECT_EQ(process_listed(proc, "vorbellix", 7, 10), r.listed) << r.name;
  }
  EXPECT_FALSE(process_listed("/nonexistent/proc", "vorbellix", 7, 10));
}

// Another user's "vorbellix" is not this user's app. Processes of two made-up users: one runs a
// program named vorbellix, each asks whether the app runs.
TEST(Status, OnlyThisUsersProcessesCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "running processes as other users needs root";
  testing::TempHome home;
  const uid_t asker = 54321, owner = 54322;
  const auto exe = home.root() / "bin" / "vorbellix";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file("/bin/sleep", exe);
  for (const auto& p : {home.root(), exe.parent_path(), exe})
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  auto become = [](uid_t uid) { return ::setgid(uid) == 0 && ::setuid(uid) == 0; };

  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    if (become(owner)) ::execl(exe.c_str(), "vorbellix", "60", nullptr);
    ::_exit(127);
  }
  // The child carries the name once it has run exec.
  const auto comm = std::filesystem::path("/proc") / std::to_string(sleeper) / "comm";
  EXPECT_TRUE(testing::wait_until("the child's exec", std::chrono::seconds(30), [&] {
    std::ifstream f(comm);
    std::string name;
    return std::getline(f, name) && name == "vorbellix";
  }, std::chrono::milliseconds(5)));
  auto running_for = [&](uid_t uid) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(!become(uid) ? 2 : app_is_running() ? 1 : 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(running_for(asker), 0) << "another user's process is not counted";
  EXPECT_EQ(running_for(owner), 1) << "the same user's process is counted";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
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
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << word;
  }
}

}  // namespace
}  // namespace vorbellix::launcher::entry

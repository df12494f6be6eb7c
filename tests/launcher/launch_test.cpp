#include "launcher/internal/launch.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/temp_home.hpp"
#include "launcher/entry.hpp"
#include "launcher/usage.hpp"
#include "platform/plugins/single_instance.hpp"
#include "core/fs.hpp"

extern char** environ;

namespace vorbellix::launcher {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out, err;
};

std::string slurp(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs a program with the test's environment (its temporary home), without a display, stdin empty.
Ran run_program(const fs::path& exe, std::vector<std::string> args) {
  args.insert(args.begin(), exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=") && !std::string_view(*e).starts_with("WAYLAND_DISPLAY="))
      env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  r.out = slurp(out[0]);
  r.err = slurp(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

fs::path built(std::string_view name) {
  const char* build = std::getenv("VX_BUILD_DIR");
  return fs::path(build ? build : ".") / std::string(name);
}

TEST(Route, EachCommandWordGoesWhereItIsServed) {
  using entry::Route;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Route route;
  };
  const Row rows[] = {
      {"no word opens the app", {}, Route::Desktop},
      {"toggle", {"--toggle"}, Route::Desktop},
      {"start", {"--start", "x"}, Route::Desktop},
      {"stop", {"--stop"}, Route::Desktop},
      {"cancel", {"--cancel"}, Route::Desktop},
      {"a Finder launch", {"-psn_0_12345"}, Route::Desktop},
      {"four bytes of -psn are no command", {"-psn"}, Route::Quick},
      {"transcribe needs the engines", {"transcribe", "a.wav"}, Route::Engines},
      {"mcp needs the meeting store", {"mcp"}, Route::Engines},
      {"status", {"status", "--json"}, Route::Quick},
      {"help", {"--help"}, Route::Quick},
      {"an unknown word", {"Transcribe"}, Route::Quick},
      {"only the first word counts", {"--json", "transcribe"}, Route::Quick},
      {"a link of the app's own", {"vorbellix://auth/done"}, Route::Desktop},
      {"its scheme in capitals", {"VorBellix://auth/done?x=1"}, Route::Desktop},
      {"a link without slashes", {"vorbellix:open"}, Route::Desktop},
      {"the program's name is no link", {"vorbellix"}, Route::Quick},
      {"another scheme", {"https://vorbellix.example/"}, Route::Quick},
  };
  for (const auto& r : rows) EXPECT_EQ(entry::route(r.args), r.route) << r.name;
}

TEST(Launch, QuickWordsAreAnsweredByTheCommandLineProgram) {
  testing::TempHome home;
  const auto help = run_program(built("vorbellix"), {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, std::string(kUsage) + "\n");
  const auto bad = run_program(built("vorbellix"), {"frobnicate"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "vorbellix: no such command: frobnicate\n\n" + std::string(kUsage) + "\n");
}

// `transcribe` without a file is answered by the full program, so its usage error proves that the
// command line became vorbellix-app with the arguments intact.
TEST(Launch, EngineCommandsRunInTheFullProgram) {
  testing::TempHome home;
  const auto r = run_program(built("vorbellix"), {"transcribe"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("vorbellix transcribe: no file given\n")) << r.err;
}

TEST(Launch, AMissingFullProgramIsNamed) {
  testing::TempHome home;
  const fs::path lonely = home.root() / "bin" / "vorbellix";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(built("vorbellix"), lonely);
  const auto r = run_program(lonely, {"transcribe", "a.wav"});
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(r.err, "vorbellix: could not start " + (lonely.parent_path() / "vorbellix-app").string() +
                       ": No such file or directory\n");
}

// A command-line call that is still running counts as the program running: `status` says yes while
// `vorbellix mcp` serves (its answer to initialize shows it does), and no once it has ended.
TEST(Launch, StatusCountsARunningMcpServer) {
  testing::TempHome home;
  auto running_line = [] { return run_program(built("vorbellix"), {"status"}).out.substr(0, 13); };
  EXPECT_EQ(running_line(), "running   no\n");

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string exe = built("vorbellix").string();
  std::vector<std::string> args{exe, "mcp"};
  char* argv[] = {args[0].data(), args[1].data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  const std::string hello =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n";
  ASSERT_EQ(::write(in[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  std::string answer;
  for (char c; answer.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1;) answer += c;
  EXPECT_NE(answer.find(R"("id":1)"), std::string::npos) << answer;
  EXPECT_EQ(running_line(), "running   yes");

  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_EQ(running_line(), "running   no\n");
}

// The instance's side of a hand-over: its lock held and its socket listening, as the running
// application holds them.
struct ListeningInstance {
  std::filesystem::path socket = platform::plugins::single_instance_socket("com.brindlet.vorbellix");
  core::fs::FileLock lock;
  std::mutex m;
  std::condition_variable cv;
  std::vector<platform::plugins::HandOver> got;
  std::unique_ptr<platform::plugins::SingleInstanceServer> server;

  ListeningInstance() {
    fs::create_directories(socket.parent_path());
    fs::permissions(socket.parent_path(), fs::perms::owner_all);
    lock = *core::fs::FileLock::on_file(socket.parent_path() / "single-instance.lock");
    server = *platform::plugins::SingleInstanceServer::listen(socket, [this](platform::plugins::HandOver h) {
      std::lock_guard<std::mutex> l(m);
      got.push_back(std::move(h));
      cv.notify_all();
    });
  }
  std::vector<platform::plugins::HandOver> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
    return got;
  }
};

// The desktop starts the registered program with the link as its one argument: either program
// hands it to the running instance and ends, instead of refusing an unknown command word.
TEST(Launch, ALinkGoesToTheRunningInstance) {
  testing::TempHome home;
  ListeningInstance instance;
  const auto quick = run_program(built("vorbellix"), {"vorbellix://auth/done"});
  EXPECT_EQ(quick.code, 0) << quick.err;
  EXPECT_EQ(quick.err, "");
  const auto full = run_program(built("vorbellix-app"), {"VORBELLIX://auth/done/?from=browser"});
  EXPECT_EQ(full.code, 0) << full.err;
  const auto got = instance.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{built("vorbellix").string(), "vorbellix://auth/done"}));
  ASSERT_EQ(got[1].args.size(), 2u);
  EXPECT_EQ(got[1].args[1], "VORBELLIX://auth/done/?from=browser");
}

// A first instance with no display to open (a terminal without a desktop session) says why and exits
// with code 1, as a start that cannot go on; it is never an abort with a core dump. Both programs: the
// command line becomes the full program for it.
TEST(Launch, AFirstInstanceWithoutADisplaySaysSoAndExits1) {
  for (const char* program : {"vorbellix", "vorbellix-app"}) {
    testing::TempHome home;
    const auto r = run_program(built(program), {"--toggle"});
    EXPECT_EQ(r.code, 1) << program << ": " << r.err;
    EXPECT_NE(r.err.find("vorbellix: error while building Vorbellix: cannot open display: DISPLAY is not set"),
              std::string::npos)
        << program << ": " << r.err;
  }
}

TEST(Launch, NoListeningInstanceMeansNoHandOver) {
  testing::TempHome home;
  const auto handed = hand_to_running({"vorbellix", "--toggle"});
  ASSERT_TRUE(handed.has_value()) << handed.error().message();
  EXPECT_FALSE(*handed);
}

}  // namespace
}  // namespace vorbellix::launcher

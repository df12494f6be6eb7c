/*
 * Covers what a second start of the program does to the running one: which flags act on its
 * dictation, when the main window is shown instead, and how arguments cross from one process to
 * the other. The first tests call the second-instance handler directly; the later ones use the
 * single-instance plugin with its socket and lock, and spawn the real executable or build further
 * shells. Dictation jobs run on a worker, so the tests that judge them drain it first and then
 * read the marks a job left on the events, the armed press and the cancel generation.
 */
#include "app/internal/second_launch.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/plugins/single_instance.hpp"

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace vorbellix::app {
namespace {

using namespace std::chrono_literals;

// Set by the last job queued on the worker: everything queued before it has run.
std::atomic<bool> g_drained{false};
// The flag is a global so that the job can be a plain function with no captures.
void drained_job(platform::Shell&) { g_drained = true; }

void drain_worker(platform::Shell& shell) {
  // Lowered before the job is queued; a value left over from an earlier drain would end the spin
  // below too soon.
  g_drained = false;
  pipeline::run_on_dictation_worker(shell, drained_job);
  while (!g_drained) std::this_thread::yield();
}

// Which dictation job the flag queued, told by what it did with the press armed beforehand: the
// Start of a hands-free dictation takes it and sends "recording", a stop lets go of it, a cancel
// raises the cancel generation.
std::vector<std::string> jobs_seen(platform::headless::HeadlessShell& shell, AppState& state) {
  std::vector<std::string> seen;
  bool started = false;
  for (const auto& e : shell.events())
    started = started || (e.event == "pipeline://state" && e.payload["state"] == "recording");
  // A start is looked for first, because it takes the armed press as well and would otherwise pass
  // for a stop.
  if (started) {
    seen.push_back("worker:start_hands_free");
  } else if (!**state.press.armed.lock()) {
    seen.push_back("worker:stop_dictation");
  }
  // Exactly 1 fits a fresh state that was cancelled once, so each test row needs a state of its
  // own.
  if (state.dictation.cancel_generation.load() == 1) seen.push_back("worker:cancel_dictation");
  return seen;
}

TEST(SecondLaunch, FlagsActOnThePipelineAndAnythingElseShowsTheMainWindow) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    pipeline::PipelineState state;
    std::vector<std::string> calls;
    std::optional<std::string> log;
    bool shows_main;
  };
  using P = pipeline::PipelineState;
  // Arming and Transcribing count as not idle, just like Recording. A flag that does not fit the
  // state, such as --stop while idle, is still logged, but it queues no job and leaves the window
  // hidden. Without a known flag nothing is logged and the main window comes up.
  const Row rows[] = {
      {"plain second launch", {"vorbellix"}, P::Idle, {}, std::nullopt, true},
      {"an unknown word", {"vorbellix", "--verbose"}, P::Idle, {}, std::nullopt, true},
      {"a Finder launch", {"vorbellix", "-psn_0_1234"}, P::Idle, {}, std::nullopt, true},
      {"toggle while idle", {"vorbellix", "--toggle"}, P::Idle, {"worker:start_hands_free"}, "command line: --toggle (idle: true)", false},
      {"toggle while recording", {"vorbellix", "--toggle"}, P::Recording, {"worker:stop_dictation"}, "command line: --toggle (idle: false)", false},
      {"start while idle", {"vorbellix", "--start"}, P::Idle, {"worker:start_hands_free"}, "command line: --start (idle: true)", false},
      {"start while recording", {"vorbellix", "--start"}, P::Recording, {}, "command line: --start (idle: false)", false},
      {"stop while idle", {"vorbellix", "--stop"}, P::Idle, {}, "command line: --stop (idle: true)", false},
      {"stop while transcribing", {"vorbellix", "--stop"}, P::Transcribing, {"worker:stop_dictation"}, "command line: --stop (idle: false)", false},
      {"cancel while idle", {"vorbellix", "--cancel"}, P::Idle, {}, "command line: --cancel (idle: true)", false},
      {"cancel while recording", {"vorbellix", "--cancel"}, P::Recording, {"worker:cancel_dictation"}, "command line: --cancel (idle: false)", false},
      {"the first flag wins", {"vorbellix", "--stop", "--start"}, P::Recording, {"worker:stop_dictation"}, "command line: --stop (idle: false)", false},
      {"words after the flag are ignored", {"vorbellix", "--toggle", "x"}, P::Idle, {"worker:start_hands_free"}, "command line: --toggle (idle: true)", false},
      {"a Finder word before a flag", {"vorbellix", "-psn_0_1", "--stop"}, P::Arming, {"worker:stop_dictation"}, "command line: --stop (idle: false)", false},
      {"the program path is never a flag", {"--toggle"}, P::Idle, {}, std::nullopt, true},
  };
  for (const auto& r : rows) {
    auto shell = testing::headless_shell();
    shell->run({});
    // Hidden beforehand, so that a visible window at the end can only be the handler's doing.
    ASSERT_TRUE(shell->hide("main"));
    manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
    AppState& state = app_state(*shell);
    **state.dictation.pipeline.lock() = r.state;
    **state.press.armed.lock() = std::make_shared<pipeline::ArmedPress>();
    core::log::Capture logs;
    on_second_instance(*shell, r.args, "/tmp");
    // The handler only queues the job. Judged before the worker is drained, a row with no job
    // would pass even if one were still on its way.
    drain_worker(*shell);
    EXPECT_EQ(jobs_seen(*shell, state), r.calls) << r.name;
    std::vector<core::log::Record> lines;
    for (auto& line : logs.of("vorbellix_lib"))
      if (line.message.starts_with("command line")) lines.push_back(line);
    if (r.log) {
      // An assertion that stops the test, since the next lines read element 0.
      ASSERT_EQ(lines.size(), 1u) << r.name;
      EXPECT_EQ(lines[0].message, *r.log) << r.name;
      EXPECT_EQ(lines[0].level, core::log::Level::Info) << r.name;
    } else {
      EXPECT_TRUE(lines.empty()) << r.name;
    }
    EXPECT_EQ(shell->window("main")->visible, r.shows_main) << r.name;
  }
}

TEST(SecondLaunch, AFlagBeforeTheStateExistsIsLoggedAndDropped) {
  auto shell = testing::headless_shell();
  shell->run({});
  core::log::Capture logs;
  on_second_instance(*shell, {"vorbellix", "--toggle"}, "/");
  // The handler must not create the state by itself, and the dropped flag must leave no event that
  // a window could take for a dictation.
  EXPECT_EQ(pipeline::try_shared_state(*shell), nullptr);
  EXPECT_TRUE(shell->events().empty());
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "command line: --toggle arrived before the application was ready; ignored"));
}

// Runs the executable (args[0]) without a display in `cwd` and gives its exit code, or -1 when a
// signal ended it.
int run_second_launch(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=") && !std::string_view(*e).starts_with("WAYLAND_DISPLAY=")) env.emplace_back(*e);
  // Pointers are taken only once `env` is complete, because a growing vector moves its strings.
  // Both arrays end with a null pointer, as posix_spawn requires.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Changes the folder in the child alone; a chdir here would move the whole test process. A
  // program path given in args should then be absolute.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number directly. The value -2 keeps a program that never started
  // apart from one that was ended by a signal.
  if (rc != 0) return -2;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The running instance is this test process (a headless shell with the single-instance plugin);
// the second launch is the real executable, which hands its flag over and ends without a display.
TEST(SecondLaunch, TwoProcessesOverTheSocket) {
  testing::TempHome home;
  const char* build = std::getenv("VX_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "VX_BUILD_DIR names the build folder";
  const std::string exe = std::string(build) + "/vorbellix";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe << " is built with the tests";

  // Atomic, as the callback is not bound to run on the test's thread. It is the plugin's way of
  // saying that another instance took the launch, which would mean this test is not the first.
  std::atomic<bool> ended_early{false};
  auto shell = testing::headless_shell([&](platform::ShellBuilder& b) {
    b.plugin(std::make_unique<platform::plugins::SingleInstancePlugin>(
        std::vector<std::string>{"vorbellix"}, on_second_instance, [&] { ended_early = true; }));
  });
  ASSERT_FALSE(ended_early) << "no other instance ran";
  shell->run({});
  // The state has to be there before the second process is spawned, because a flag that arrives
  // without one is dropped with a warning.
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
  AppState& state = app_state(*shell);
  **state.press.armed.lock() = std::make_shared<pipeline::ArmedPress>();
  core::log::Capture logs;

  EXPECT_EQ(run_second_launch({exe, "--toggle"}), 0) << "the second process ends once it has handed over";

  // The child's exit does not prove that the handler has run on this side, so the log line and
  // then the job are waited for in turn.
  EXPECT_TRUE(testing::wait_until("the handed-over command line in the log", 10s, [&] {
    return logs.contains(core::log::Level::Info, "command line: --toggle (idle: true)");
  }));
  EXPECT_TRUE(testing::wait_until("the job the command line asked for", 10s, [&] { return !jobs_seen(*shell, state).empty(); }));
  // Lets everything queued so far finish, so that a further job started by the same flag would
  // show in the comparison.
  drain_worker(*shell);
  EXPECT_EQ(jobs_seen(*shell, state), std::vector<std::string>{"worker:start_hands_free"});
}

// A second launch whose arguments and working folder are not UTF-8, made while idle peers crowd
// the channel: it still hands over and ends, and the flag arrives.
TEST(SecondLaunch, BytesThatAreNotUtf8AndACrowdedChannel) {
  testing::TempHome home;
  const char* build = std::getenv("VX_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "VX_BUILD_DIR names the build folder";
  const std::string exe = std::string(build) + "/vorbellix";
  std::mutex m;
  std::vector<std::string> got;
  std::condition_variable cv;
  auto shell = testing::headless_shell([&](platform::ShellBuilder& b) {
    b.plugin(std::make_unique<platform::plugins::SingleInstancePlugin>(
        std::vector<std::string>{"vorbellix"},
        [&](platform::Shell&, std::vector<std::string> args, std::string cwd) {
          // The test thread reads `got` while the hand-over may arrive on another one, so both
          // sides take `m`.
          std::lock_guard<std::mutex> l(m);
          got = std::move(args);
          // The folder goes in as the last element, so one comparison checks the arguments and the
          // folder together.
          got.push_back(std::move(cwd));
          cv.notify_all();
        },
        [] { ADD_FAILURE() << "no other instance ran"; }));
  });
  const auto socket = platform::plugins::single_instance_socket("com.brindlet.vorbellix");
  std::vector<int> idle;
  // These peers connect and send nothing. The plugin has to serve the real launch without first
  // waiting for any of the 200 to speak.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  // The byte E9 opens a three-byte UTF-8 sequence, but the name ends there, so the folder is valid
  // for the file system and invalid as UTF-8.
  const auto folder = home.root() / "caf\xE9";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(run_second_launch({exe, "--toggle", "na\xEFve"}, folder), 0) << "the second process hands over and ends";
  std::unique_lock<std::mutex> l(m);
  cv.wait_for(l, 10s, [&] { return !got.empty(); });
  // Each bad byte arrives as EF BF BD, the UTF-8 form of the replacement character U+FFFD, and the
  // text around it is kept: in the last argument the lone EF is replaced and "ve" survives.
  EXPECT_EQ(got, (std::vector<std::string>{exe, "--toggle", "na\xEF\xBF\xBDve", (home.root() / "caf\xEF\xBF\xBD").string()}));
  // Closed only now, because the peers have to crowd the channel until the hand-over is through.
  for (int fd : idle) ::close(fd);
}

// Another process holds the instance's lock but its socket does not answer (it is still starting,
// or hung): this launch gives up with an error, leaves the socket alone and does not listen.
TEST(SecondLaunch, AHeldInstanceLockIsNeverTakenOver) {
  testing::TempHome home;
  const auto socket = platform::plugins::single_instance_socket("com.brindlet.vorbellix");
  std::filesystem::create_directories(socket.parent_path());
  // The lock file lies beside the socket. This process holds it through a lock object of its own,
  // which plays the other instance until the test ends.
  auto held = core::fs::FileLock::on_file(socket.parent_path() / "single-instance.lock");
  ASSERT_TRUE(held) << held.error().message();
  // An ordinary file takes the socket's place: connecting to it fails, and its text shows at the
  // end whether anybody removed or replaced it.
  testing::write_text(socket, "stands for the running instance's socket");
  bool ended = false;
  platform::headless::HeadlessShellBuilder b;
  b.plugin(std::make_unique<platform::plugins::SingleInstancePlugin>(std::vector<std::string>{"vorbellix"}, nullptr,
                                                                     [&] { ended = true; }, 200ms));
  // Built directly and not through the fixture, because the build is meant to fail here and the
  // error is what the test reads.
  auto shell = b.build_headless(assets::shell_config(testing::real_context()));
  ASSERT_FALSE(shell.has_value());
  EXPECT_NE(shell.error().message().find("another instance is running"), std::string::npos) << shell.error().message();
  // Giving up is an error of the build and not a hand-over, so the callback for a launch that was
  // taken by another instance must stay silent.
  EXPECT_FALSE(ended);
  EXPECT_EQ(testing::read_text(socket), "stands for the running instance's socket");
}

TEST(SecondLaunch, OnlyOneOfTwoPluginsBecomesTheInstance) {
  testing::TempHome home;
  std::atomic<int> ended{0};
  std::atomic<int> handed{0};
  auto make = [&] {
    return testing::headless_shell([&](platform::ShellBuilder& b) {
      b.plugin(std::make_unique<platform::plugins::SingleInstancePlugin>(
          std::vector<std::string>{"vorbellix", "--start"},
          [&](platform::Shell&, std::vector<std::string> args, std::string) {
            // Counts a hand-over only when both words arrive, so a cut or changed command line
            // would leave the count at 0.
            if (args.size() == 2 && args[1] == "--start") ++handed;
          },
          [&] { ++ended; }));
    });
  };
  // `first` has to stay alive while the second shell is built, or there would be no instance to
  // hand over to.
  auto first = make();
  auto second = make();
  // The loser has already reported by the time its build returns, while the winner gets the
  // arguments on its own time; that is why only the hand-over is waited for.
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(testing::wait_until("the second instance's hand-over", 10s, [&] { return handed != 0; }));
  EXPECT_EQ(handed.load(), 1);
}

}  // namespace
}  // namespace vorbellix::app

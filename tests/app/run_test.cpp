#include "app/run.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/run_events.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/main_loop.hpp"
#include "core/fs.hpp"
#include "fakes/wait.hpp"
#include "platform/headless/shell.hpp"
#include "platform/plugins/log_file.hpp"

namespace vorbellix::app {
namespace {

TEST(Run, TheShellIsBuiltInItsFixedOrder) {
  platform::headless::HeadlessShellBuilder builder;
  configure_shell(builder, {"vorbellix"},
                  ShellServices{std::make_shared<platform::headless::RecordingUrlOpener>(),
                                std::make_shared<platform::headless::ScriptedFileDialogs>(), [] {}, {}, {}, {}, {}, {},
                                {}});
  EXPECT_EQ(builder.registrations().order,
            (std::vector<std::string>{"scheme sorec", "plugin opener", "plugin autostart", "plugin single-instance",
                                      "plugin deep-link", "plugin panels", "plugin store", "plugin dialog",
                                      "plugin updater", "plugin log", "setup", "invoke", "window-events"}));
}

TEST(Run, TheContextIsBuiltOnItsOwnThread) {
  const auto ctx = make_context();
  EXPECT_EQ(ctx.config.identity.product_name, "Vorbellix");
  ASSERT_EQ(ctx.config.windows.size(), 3u);
  EXPECT_EQ(ctx.config.windows[0].label, "main");
  EXPECT_NE(ctx.assets, nullptr);
}

// The restart code starts the program again in place of this process (here a shell that ends with
// 7, as the new start would run on); every other code is the exit status as it is, and a program
// that cannot be started again ends the process with 1.
TEST(Run, TheRestartCodeStartsTheProgramAgainAndOtherCodesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int code;
    const char* program;
    int status;
  };
  const Case cases[] = {
      {"restart", platform::kRestartCode, "/bin/sh", 7},
      {"plain quit", 0, "/bin/sh", 0},
      {"failure", 3, "/bin/sh", 3},
      {"restart of a program that is gone", platform::kRestartCode, "/nonexistent/vorbellix-app", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(leave_process(c.code, c.program, {"sh", "-c", "exit 7"}), ::testing::ExitedWithCode(c.status), "");
  }
}

// The new start must find the instance lock free, or it would take itself for a second launch, and
// it opens its own log file: neither may come through the restart still open. The shell that stands
// in for the new start ends with 9 when it holds either file, else with 7.
TEST(Run, ARestartHandsTheNewStartNeitherTheInstanceLockNorTheLogFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made in the process that restarts, whose shell removes the folder again.
  const auto restart = [] {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("vx-restart-" + std::to_string(::getpid()));
    const auto lock_path = dir / "single-instance.lock";
    const auto log_path = dir / "logs" / "Vorbellix.log";
    std::filesystem::create_directories(dir);
    auto lock = core::fs::FileLock::try_on_file(lock_path);
    if (!lock || !*lock) _exit(2);
    platform::plugins::CappedLogFile log(log_path);
    if (!log.open()) _exit(3);
    log.write("a line before the restart\n");
    const std::string script = "held=7; for f in /proc/$$/fd/*; do case \"$(readlink \"$f\")\" in \"" +
                               lock_path.string() + "\"|\"" + log_path.string() + "\") held=9;; esac; done; rm -rf \"" +
                               dir.string() + "\"; exit $held";
    leave_process(platform::kRestartCode, "/bin/sh", {"sh", "-c", script});
  };
  EXPECT_EXIT(restart(), ::testing::ExitedWithCode(7), "");
}

// A termination signal is a quit request: the exit clean-up runs and the code is 0. With a
// dictation being finished the quit waits until it is delivered.
TEST(Run, TerminationSignalsQuitThroughTheExitCleanUpAfterTheDictationBeingFinished) {
  using namespace std::chrono_literals;
  using S = pipeline::PipelineState;
  struct Case {
    const char* name;
    int signo;
    S state;
  };
  const Case cases[] = {
      {"SIGTERM while idle", SIGTERM, S::Idle},
      {"SIGINT while idle", SIGINT, S::Idle},
      {"SIGTERM while a dictation is transcribed", SIGTERM, S::Transcribing},
      {"SIGINT while a dictation is cleaned up", SIGINT, S::Polishing},
      {"SIGTERM while a dictation is delivered", SIGTERM, S::Injecting},
  };
  auto& loop = core::MainLoop::init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exit_held_once() = false;
    auto shell = testing::headless_shell();
    auto state = std::make_shared<AppState>(settings::Settings{});
    ASSERT_TRUE(manage_state(*shell, state));
    shell->run(on_run_event);
    if (auto g = state->dictation.pipeline.lock()) **g = c.state;
    const auto sources = install_quit_signals(*shell);
    ASSERT_EQ(::raise(c.signo), 0);
    for (int i = 0; i < 20; ++i) loop.iterate(false);
    if (c.state != S::Idle) {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(shell->exit_code().has_value()) << "the quit waits for the dictation";
      if (auto g = state->dictation.pipeline.lock()) **g = S::Idle;
    }
    EXPECT_TRUE(testing::wait_until("the exit the quit signal asked for", 10s, [&] {
      loop.iterate(false);
      return shell->exit_code().has_value();
    }));
    EXPECT_EQ(shell->exit_code(), 0);
    remove_quit_signals(sources);
  }
}

}  // namespace
}  // namespace vorbellix::app

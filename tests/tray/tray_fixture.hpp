#pragma once
// A headless shell with the menu-bar item installed over fake services: the settings, the account
// and the profiles a test sets, a snooze on a clock it moves, a recorder of every action, tasks run
// at once and plain threads kept until the test runs them.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "core/main_loop.hpp"
#include "fakes/temp_home.hpp"
#include "tray/install.hpp"
#include "tray/menu.hpp"
#include "tray/services.hpp"

namespace vorbellix::tray::testing {

using account::profiles::Profile;
using account::profiles::ProfileError;
using account::profiles::ProfileState;
using account::profiles::ProfilesView;

inline Profile profile(std::string id, std::optional<std::string> email, std::optional<std::string> name,
                       ProfileState state) {
  Profile p;
  p.id = std::move(id);
  p.email = std::move(email);
  p.name = std::move(name);
  p.state = state;
  return p;
}

struct World {
  settings::Settings settings;
  AccountView account;
  ProfilesView profiles;
  bool meeting = false;
  std::shared_ptr<core::Guarded<SnoozeState>> snooze = std::make_shared<core::Guarded<SnoozeState>>("snooze");
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::function<std::expected<std::string, std::string>()> start_meeting = [] {
    return std::expected<std::string, std::string>(std::unexpected(std::string("nobody is signed in")));
  };
  AddingResult adding = std::unexpected(ProfileError{ProfileError::Code::Disabled, {}});
  std::function<ProfileResult(const std::string&)> switch_profile = [](const std::string&) { return ProfileResult{}; };

  mutable std::mutex m;
  std::vector<std::string> actions;  // "show_main_window", "refresh_bar 1", "hide_bar", ...
  std::deque<std::function<void()>> threads;
  // The application quits while a timer sleeps: its sleep ends early.
  bool quitting = false;
  // Tasks kept until the test runs them, instead of run at once.
  bool defer_tasks = false;
  std::deque<std::function<void()>> tasks;

  void note(std::string what) {
    std::lock_guard<std::mutex> l(m);
    actions.push_back(std::move(what));
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(actions, {});
  }
  // Runs the oldest task not yet run.
  void run_task() { run_oldest(tasks); }
  // Runs the oldest thread not yet run.
  void run_thread() { run_oldest(threads); }
  void run_oldest(std::deque<std::function<void()>>& queue) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(m);
      ASSERT_FALSE(queue.empty());
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
  }
};

inline Services services_over(World& w) {
  Services s;
  s.settings = [&w] { return w.settings; };
  s.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.account = [&w] { return w.account; };
  s.profiles = [&w] { return w.profiles; };
  s.snooze = w.snooze;
  s.clock = w.clock;
  s.meeting_running = [&w] { return w.meeting; };
  s.show_main_window = [&w](platform::Shell&) { w.note("show_main_window"); };
  s.refresh_bar = [&w](platform::Shell&, pipeline::BarLook look) {
    w.note("refresh_bar " + std::to_string(static_cast<int>(look)));
  };
  s.hide_bar = [&w](platform::Shell&) { w.note("hide_bar"); };
  s.start_meeting = [&w](platform::Shell&) { return w.start_meeting(); };
  s.stop_meeting = [&w] { w.note("stop_meeting user"); };
  s.open_notetaker = [&w](platform::Shell&, std::optional<std::string> id) {
    w.note("open_notetaker " + id.value_or("none"));
  };
  s.start_adding_account = [&w](platform::Shell&) { return w.adding; };
  s.switch_profile = [&w](platform::Shell&, const std::string& id) { return w.switch_profile(id); };
  s.spawn = [&w](std::function<void()> fn) {
    if (!w.defer_tasks) return fn();
    std::lock_guard<std::mutex> l(w.m);
    w.tasks.push_back(std::move(fn));
  };
  s.start_thread = [&w](TimerBody body) {
    std::lock_guard<std::mutex> l(w.m);
    w.threads.push_back([&w, body = std::move(body)] {
      body([&w](std::chrono::milliseconds d) {
        w.note("sleep " + std::to_string(d.count()) + "ms");
        w.clock->advance(d);
        return !w.quitting;
      });
    });
  };
  return s;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::MainLoop::init();
    shell = vorbellix::testing::headless_shell();
    shell->run({});
    ASSERT_TRUE(install_services(*shell, services_over(world)));
  }
  void install() {
    auto ok = install_tray(*shell);
    ASSERT_TRUE(ok) << ok.error();
    shell->clear_calls();
  }
  // The installed menu, one line per item: "id: label", "(off)" after a disabled one, "—" for a
  // separator.
  std::vector<std::string> menu() const {
    std::vector<std::string> out;
    const auto tray = shell->tray();
    for (const auto& item : tray->menu.items) {
      if (item.separator) out.push_back("—");
      else out.push_back(item.id + ": " + item.text + (item.enabled ? "" : " (off)"));
    }
    return out;
  }
  std::size_t rebuilds() const {
    std::size_t n = 0;
    for (const auto& c : shell->calls()) n += c == "set_tray_menu main";
    return n;
  }
  // The events sent, as "name payload".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.event + " " + e.text);
    return out;
  }

  vorbellix::testing::TempHome home;
  World world;
  std::shared_ptr<platform::headless::HeadlessShell> shell;
};

}  // namespace vorbellix::tray::testing

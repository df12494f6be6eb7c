/*
 * Drives the tray menu, the profile switch and the meeting reminders against a registered state on
 * a headless shell. The fixture registers the state, installs the window chrome and runs the
 * posted work, so each test starts with a finished menu. Tests call the tray's handlers with an
 * item's id, as a click would, then look at the state, the windows, the recorded events or the
 * rebuilt menu. Some actions finish on other threads, so their effects are polled for.
 */
#include "app/internal/tray_services.hpp"

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

#include "app/internal/reminders.hpp"
#include "app/internal/setup.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "fakes/launched_profile.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "meeting/session/running.hpp"
#include "platform/plugins/panels.hpp"
#include "sync/hub.hpp"
#include "tray/actions.hpp"
#include "tray/menu.hpp"

namespace vorbellix::app {
namespace {

// Loops until the default context has nothing pending, since a callback may post more work while
// it runs.
void run_posted_tray_work() {
  while (g_main_context_pending(g_main_context_default())) core::MainLoop::init().iterate(false);
}

// Waits for a record that a task of the runtime writes.
bool logged_by_a_task(const core::log::Capture& log, core::log::Level level, std::string_view message) {
  // The limit is generous for slow machines; a record that is already there ends the wait early.
  return testing::poll_until(std::chrono::seconds(30), [&] { return log.contains(level, message); });
}

// The order of the set-up matters: the loop is drained before the shell exists, so work left by an
// earlier test cannot mix with this one, and the state is registered before the chrome that uses
// it.
struct TrayOverState : ::testing::Test {
  testing::TempHome home;
  testing::LaunchedProfile launched;
  std::shared_ptr<platform::headless::HeadlessShell> shell;
  void SetUp() override {
    core::MainLoop::init();
    run_posted_tray_work();
    platform::headless::HeadlessShellBuilder builder;
    builder.plugin(std::make_unique<platform::plugins::PanelPlugin>());
    shell = *builder.build_headless(assets::shell_config(testing::real_context()));
    shell->run({});
    manage_state(*shell, std::make_shared<AppState>(settings::Settings{}, launched.runtime()));
    install_window_chrome(*shell);
    // The chrome posts the showing of the bar to the main loop, so this lets it happen before a
    // test looks at the window.
    run_posted_tray_work();
  }
  AppState& state() { return app_state(*shell); }
  void refresh() { tray::refresh_tray(*shell); }
  // Flattens the menu for comparison, with a dash standing for each separator.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    const auto tray = shell->tray();
    for (const auto& item : tray->menu.items) out.push_back(item.separator ? "-" : item.id);
    return out;
  }
};

TEST_F(TrayOverState, TheMenuSnoozesTheStatesBarAndTheDictationSeesIt) {
  AppState& state = app_state(*shell);
  // The full menu has eleven entries. While snoozed it has seven: "wake" takes the place of
  // "test_hud", and the three snooze items go together with their separator.
  EXPECT_EQ(ids(), (std::vector<std::string>{"settings", "test_hud", "-", "notes_toggle", "notes_open", "-", "snooze_15",
                                             "snooze_60", "snooze_open", "-", "quit"}));
  shell->tray()->on_menu(*shell, "snooze_open");
  EXPECT_EQ((*state.windows.snooze.lock())->kind, tray::SnoozeState::Kind::UntilNextStart);
  // Asks with the state's own clock, the same one the services made with the state read.
  EXPECT_TRUE(snooze_active(state, state.clock->steady()));
  EXPECT_FALSE(shell->window("hud")->visible);
  EXPECT_EQ(ids(), (std::vector<std::string>{"settings", "wake", "-", "notes_toggle", "notes_open", "-", "quit"}));
  shell->tray()->on_menu(*shell, "wake");
  EXPECT_FALSE(snooze_active(state, state.clock->steady()));
  EXPECT_EQ(ids().at(1), "test_hud");
}

TEST_F(TrayOverState, TheMenusTimersAreWorkersThatQuittingStopsAndJoins) {
  AppState& state = app_state(*shell);
  // Counts this process's threads by the name each shows under /proc. A thread may end during the
  // walk, so errors stop the loop quietly and a name that cannot be read is not counted.
  const auto timers = [] {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "menu-timer") ++n;
    }
    return n;
  };
  shell->tray()->on_menu(*shell, "snooze_60");
  // The thread names itself once it runs.
  EXPECT_TRUE(testing::wait_until("the snooze timer's thread", std::chrono::seconds(30), [&] { return timers() >= 1; }));
  // An hour's snooze timer ends with the quit instead of holding it, and refreshes nothing.
  state.workers.join();
  // The join has returned, so no timer may remain. The snooze keeps its deadline, because a timer
  // stopped early must not act as if the hour had passed.
  EXPECT_EQ(timers(), 0);
  EXPECT_EQ((*state.windows.snooze.lock())->kind, tray::SnoozeState::Kind::Until);
}

TEST_F(TrayOverState, MeetingNotesAndTheNotetakerFromTheMenu) {
  // Starts before the click, as the refusal is logged from another thread and could otherwise be
  // missed.
  core::log::Capture log;
  // The start runs on a task (the main thread never waits for a microphone); its refusal is logged there.
  shell->tray()->on_menu(*shell, "notes_toggle");
  EXPECT_TRUE(logged_by_a_task(log, core::log::Level::Warn,
                               "meeting could not start from the menu: audio error: no audio input is available"));
  // Hidden first, so that being visible afterwards is the work of the menu item.
  ASSERT_TRUE(shell->hide("main"));
  shell->tray()->on_menu(*shell, "notes_open");
  EXPECT_TRUE(shell->window("main")->visible);
  const auto events = shell->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "notetaker://open");
  EXPECT_EQ(events.back().text, "null");
  // A recorded meeting is asked to stop, by the user.
  auto running = std::make_shared<meeting::session::RunningMeeting>();
  (*state().meetings.session.lock())->running = running;
  // The session was changed directly, so the menu has to be rebuilt before its text can follow.
  // Index 3 is "notes_toggle", after "settings", "test_hud" and a separator.
  refresh();
  EXPECT_EQ(shell->tray()->menu.items.at(3).text, "Stop meeting notes");
  // The same id that started notes now stops them: with a meeting running, the click sets its stop
  // flag and records the user as the reason.
  shell->tray()->on_menu(*shell, "notes_toggle");
  EXPECT_TRUE(running->stop->load());
  EXPECT_EQ(running->stop_reason->reason, meeting::session::StopReason::User);
  (*state().meetings.session.lock())->running.reset();
}

TEST_F(TrayOverState, TheMenuSwitchesProfilesThroughTheProfileSwitch) {
  const tray::Services services = tray_services(*shell, try_app_state(*shell));
  const std::string running = launched.runtime()->profile.id;
  account::profiles::ProfilesIndex index;
  index.active = running;
  for (const std::string& id : {running, std::string("p2")}) {
    account::profiles::Profile p;
    p.id = id;
    p.added_at = "2025-01-01T00:00:00Z";
    index.profiles.push_back(p);
  }
  // The index must be on disk before the switches below: it lists the running profile and "p2",
  // which makes "nobody" unknown.
  ASSERT_TRUE(account::profiles::write_index(home.app_dir(), index));
  const auto unknown = services.switch_profile(*shell, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, account::profiles::ProfileError::Code::NotFound);
  const auto same = services.switch_profile(*shell, running);
  // The streamed message is evaluated only if the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(same) << same.error().message();
  // Choosing the profile already in use succeeds without asking for a restart, whereas "p2" below
  // is saved as active and sets the restart code.
  EXPECT_FALSE(shell->exit_code());
  const auto other = services.switch_profile(*shell, "p2");
  EXPECT_TRUE(other) << other.error().message();
  EXPECT_EQ(account::profiles::parse_index_file(home.app_dir())->active, "p2");
  EXPECT_EQ(shell->exit_code(), platform::kRestartCode);
}

TEST_F(TrayOverState, AReminderCarriesTheEventsJsonAndOpensTheCard) {
  calendar::CalendarEvent e;
  e.id = "x@1";
  // The markup is there to show that the title reaches the JSON character for character.
  e.title = "<img src=x onerror=alert(1)>";
  e.start_ms = 1;
  e.conference_url = "https://meet.google.com/abc-defg-hij";
  const auto r = reminder_event(e);
  EXPECT_TRUE(r.joinable);
  EXPECT_EQ(r.json["title"], "<img src=x onerror=alert(1)>");
  auto services = reminder_services(*shell, std::stop_token{});
  EXPECT_EQ(services.access(), "NotDetermined");
  services.send_reminder(core::json::OrderedJson{{"event", r.json}, {"starts_in_s", 60}});
  services.open_card();
  EXPECT_TRUE(state().bar.card_open.load());
  // Checked after both calls, so opening the card must leave the reminder as the last event.
  EXPECT_EQ(shell->events().back().event, "meeting://reminder");
  state().bar.card_open = false;
}

}  // namespace
}  // namespace vorbellix::app

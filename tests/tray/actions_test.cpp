/*
 * Drives the tray's menu and icon handlers over a headless shell and checks what they hand to the
 * services, log and send as events. A click goes straight to on_menu; the services in world record
 * the actions, and taken() returns and empties that record, so a test must drain it before the
 * step it wants to judge. Timer bodies wait in world.threads until run_thread() runs one, and
 * their sleep moves the manual clock, so an hour's snooze finishes at once.
 */
#include "tray/actions.hpp"

#include <atomic>

#include "core/log.hpp"
#include "tray_fixture.hpp"

namespace vorbellix::tray {
namespace {

using account::profiles::ProfileError;
using testing::TrayTest;
using Code = ProfileError::Code;
using Lines = std::vector<std::string>;

class TrayActions : public TrayTest {
 protected:
  // The base creates the shell and registers the services that install() needs. install() then
  // clears the recorded calls, so rebuilds() counts from zero in every test here.
  void SetUp() override {
    TrayTest::SetUp();
    install();
  }
  void click(const std::string& id) {
    shell->tray()->on_menu(*shell, id);
  }
};

TEST_F(TrayActions, PlainItemsHandOverAndUnknownOnesDoNothing) {
  struct Row {
    std::string id;
    Lines actions;
    Lines events;
  };
  const std::vector<Row> rows = {
      {"settings", {"show_main_window"}, {}},
      {"notes_open", {"open_notetaker none"}, {}},
      {"account_sign_in", {"show_main_window"}, {"account://open {\"section\":\"account\"}"}},
      {"account_manage", {"show_main_window"}, {"account://open {\"section\":\"account\"}"}},
      {"account_who", {}, {}},
      {"", {}, {}},
      {"Settings", {}, {}},
      {"account_switch", {}, {}},
  };
  for (const auto& r : rows) {
    // The shell's event list keeps growing, unlike world's actions, so each row marks its length
    // and looks only at what came after.
    const auto sent = shell->events().size();
    click(r.id);
    EXPECT_EQ(world.taken(), r.actions) << r.id;
    Lines now = events();
    EXPECT_EQ(Lines(now.begin() + static_cast<std::ptrdiff_t>(sent), now.end()), r.events) << r.id;
  }
  EXPECT_EQ(rebuilds(), 0u);
  EXPECT_EQ(shell->exit_requests(), 0);
  click("quit");
  EXPECT_EQ(shell->exit_requests(), 1);
}

TEST_F(TrayActions, OnlyADoubleClickOnTheIconOpensTheMainWindow) {
  using Ev = platform::TrayItem::IconEvent;
  for (Ev ev : {Ev::Click, Ev::Enter, Ev::Move, Ev::Leave}) shell->tray()->on_icon(*shell, ev);
  EXPECT_EQ(world.taken(), Lines{});
  shell->tray()->on_icon(*shell, Ev::DoubleClick);
  EXPECT_EQ(world.taken(), Lines{"show_main_window"});
}

TEST_F(TrayActions, AddingAnAccountAnnouncesTheSignInOrTheRefusal) {
  struct Row {
    std::string name;
    AddingResult answer;
    Lines events;
  };
  const std::vector<Row> rows = {
      {"started", account::device_flow::SigningIn{"WXYZ-1234", "https://example.com/device?switch=1", 1767225600},
       {"account://open {\"section\":\"account\"}",
        "profiles://adding {\"user_code\":\"WXYZ-1234\",\"verification_url\":\"https://example.com/device?switch=1\","
        "\"expires_at\":1767225600}"}},
      {"accounts off", std::unexpected(ProfileError{Code::Disabled, {}}),
       {"account://open {\"section\":\"account\"}",
        "profiles://refused {\"code\":\"disabled\",\"message\":\"Accounts are not turned on.\"}"}},
      {"five profiles", std::unexpected(ProfileError{Code::Limit, {}}),
       {"account://open {\"section\":\"account\"}",
        "profiles://refused {\"code\":\"limit\",\"message\":\"" + ProfileError{Code::Limit, {}}.message() + "\"}"}},
      {"no sign-in", std::unexpected(ProfileError{Code::Offline, {}}),
       {"account://open {\"section\":\"account\"}",
        "profiles://refused {\"code\":\"offline\",\"message\":\"Vorbellix could not reach the account server \u2014 "
        "check the connection and try again.\"}"}},
  };
  for (const auto& r : rows) {
    // start_adding_account returns this value as it stands, so the row alone decides between a
    // sign-in code and a refusal.
    world.adding = r.answer;
    const auto sent = shell->events().size();
    click("account_add");
    Lines now = events();
    EXPECT_EQ(Lines(now.begin() + static_cast<std::ptrdiff_t>(sent), now.end()), r.events) << r.name;
    EXPECT_EQ(world.taken(), Lines{"show_main_window"}) << r.name;
  }
}

TEST_F(TrayActions, ASwitchIsLoggedAndEveryRefusalReachesTheAccountPage) {
  struct Row {
    std::string id;
    std::optional<ProfileError> refusal;
  };
  // The second row has nothing after the prefix, and the empty id is still handed to
  // switch_profile, so the refusal comes from the service.
  const std::vector<Row> rows = {
      {"account_switch_p-me", std::nullopt},
      {"account_switch_", ProfileError{Code::NotFound, ""}},
      {"account_switch_p9", ProfileError{Code::NotFound, "p9"}},
      {"account_switch_p2", ProfileError{Code::Limit, {}}},
      {"account_switch_p2", ProfileError{Code::Last, {}}},
      {"account_switch_p2", ProfileError{Code::Io, "disk full"}},
      {"account_switch_p2", ProfileError{Code::Busy, {}}},
      {"account_switch_p2", ProfileError{Code::Disabled, {}}},
      {"account_switch_p2", ProfileError{Code::Offline, {}}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> asked;
    // The lambda refers to asked, which dies at the end of this pass, so it has to be replaced
    // before the next row clicks.
    world.switch_profile = [&](const std::string& id) -> ProfileResult {
      asked.push_back(id);
      if (r.refusal) return std::unexpected(*r.refusal);
      return {};
    };
    core::log::Capture log;
    const auto sent = shell->events().size();
    click(r.id);
    const std::string id = r.id.substr(kSwitchPrefix.size());
    EXPECT_EQ(asked, Lines{id});
    EXPECT_TRUE(log.contains(core::log::Level::Info, "menu: switch to profile " + id)) << r.id;
    Lines now = events();
    Lines mine(now.begin() + static_cast<std::ptrdiff_t>(sent), now.end());
    if (!r.refusal) {
      EXPECT_EQ(mine, Lines{}) << r.id;
      EXPECT_EQ(world.taken(), Lines{}) << r.id;
      continue;
    }
    EXPECT_TRUE(log.contains(core::log::Level::Info, "menu: the switch was refused: " + r.refusal->code_text()));
    EXPECT_EQ(mine, (Lines{"account://open {\"section\":\"account\"}",
                           "profiles://refused " + refusal_json(*r.refusal).dump()}))
        << r.id;
    EXPECT_EQ(world.taken(), Lines{"show_main_window"}) << r.id;
  }
  // The loop compares against refusal_json itself, so only these literal strings would catch a
  // wrong code or message.
  EXPECT_EQ(refusal_json(ProfileError{Code::Busy, {}}).dump(),
            "{\"code\":\"busy\",\"message\":\"Finish the dictation or the meeting first.\"}");
  EXPECT_EQ(refusal_json(ProfileError{Code::NotFound, "p9"})["code"], "not_found");
}

TEST_F(TrayActions, TheMeetingToggleStartsOpensOrStops) {
  core::log::Capture log;
  click("notes_toggle");
  EXPECT_EQ(world.taken(), Lines{});
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "meeting could not start from the menu: nobody is signed in"));
  EXPECT_FALSE(log.of("vorbellix_lib::meeting::commands").empty());
  // By default the fixture refuses to start a meeting, which gave the warning above; from here on
  // the start succeeds.
  world.start_meeting = [] { return std::expected<std::string, std::string>("m-42"); };
  click("notes_toggle");
  EXPECT_EQ(world.taken(), Lines{"open_notetaker m-42"});
  world.meeting = true;
  click("notes_toggle");
  EXPECT_EQ(world.taken(), Lines{"stop_meeting user"});
}

TEST_F(TrayActions, TheMenuHandsTheMeetingStartToATaskAndReturns) {
  // spawn now queues the task instead of running it inside the click, so the test can look at the
  // state between the two.
  world.defer_tasks = true;
  std::atomic<int> starts{0};
  world.start_meeting = [&starts] {
    ++starts;
    return std::expected<std::string, std::string>("m-7");
  };
  click("notes_toggle");
  // The handler returned on the main thread before the start (and its microphone wait) ran.
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(world.taken(), Lines{});
  world.run_task();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(world.taken(), Lines{"open_notetaker m-7"});
}

TEST_F(TrayActions, ALongerSnoozeOutlastsTheShorterOnesTimer) {
  click("snooze_15");
  EXPECT_EQ(world.taken(), Lines{"hide_bar"});
  EXPECT_EQ(menu()[1], "wake: Show the pill again");
  // The hour is asked for at minute 1, so it ends at minute 61. The first timer wakes at minute
  // 16, with 45 minutes left, and must refresh nothing; otherwise the shorter snooze would bring
  // the bar back early.
  world.clock->advance(std::chrono::minutes(1));
  click("snooze_60");
  EXPECT_EQ(world.taken(), Lines{"hide_bar"});
  const auto before = rebuilds();
  world.run_thread();  // the 15-minute timer: 15 minutes in, the hour holds
  EXPECT_EQ(world.taken(), Lines{"sleep 900000ms"});
  EXPECT_EQ(rebuilds(), before);
  // This reaches minute 60, one short of the deadline; the second timer's own sleep then carries
  // the clock to minute 120.
  world.clock->advance(std::chrono::minutes(44));
  EXPECT_EQ(menu()[1], "wake: Show the pill again");
  world.run_thread();  // the hour's timer
  EXPECT_EQ(world.taken(), (Lines{"sleep 3600000ms", "refresh_bar 0"}));
  EXPECT_EQ(rebuilds(), before + 1);
  EXPECT_EQ(menu()[1], "test_hud: Show dictation pill");
}

TEST_F(TrayActions, ASnoozeUntilTheNextStartHasNoTimer) {
  click("snooze_open");
  EXPECT_EQ(world.taken(), Lines{"hide_bar"});
  EXPECT_TRUE(world.threads.empty());
  world.clock->advance(std::chrono::hours(48));
  refresh_tray(*shell);
  EXPECT_EQ(menu(), (Lines{"settings: Open Vorbellix", "wake: Show the pill again", "—",
                           "notes_toggle: Take meeting notes", "notes_open: Meeting notes…", "—",
                           "quit: Quit Vorbellix"}));
  click("wake");
  EXPECT_EQ(menu()[1], "test_hud: Show dictation pill");
  EXPECT_EQ(**world.snooze->lock(), SnoozeState{});
}

TEST_F(TrayActions, WakingBeforeTheTimerBringsTheBarBackAtOnceAndTheTimerRefreshesAgain) {
  click("snooze_15");
  world.taken();
  click("wake");
  EXPECT_EQ(world.taken(), Lines{"refresh_bar 0"});
  EXPECT_EQ(menu()[1], "test_hud: Show dictation pill");
  const auto before = rebuilds();
  // Waking left the timer queued. When it runs it finds no snooze in force, so it refreshes the
  // bar and the menu once more.
  world.run_thread();
  EXPECT_EQ(world.taken(), (Lines{"sleep 900000ms", "refresh_bar 0"}));
  EXPECT_EQ(rebuilds(), before + 1);
}

TEST_F(TrayActions, TimeInSuspendDoesNotCountTowardsASnooze) {
  // The snooze runs on the steady clock; the wall clock jumping (a suspend, a clock change) moves nothing.
  click("snooze_15");
  world.clock->set(world.clock->now() + std::chrono::hours(5));
  refresh_tray(*shell);
  EXPECT_EQ(menu()[1], "wake: Show the pill again");
  // advance() moves the steady clock too, by exactly the snooze's length, and the deadline itself
  // already counts as over.
  world.clock->advance(kSnooze15);
  refresh_tray(*shell);
  EXPECT_EQ(menu()[1], "test_hud: Show dictation pill");
}

TEST_F(TrayActions, APoisonedSnoozeLockSkipsTheWriteButRefreshesAnyway) {
  // Throwing while the guard is held marks the lock as poisoned when the guard is destroyed.
  try {
    auto g = world.snooze->lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  const auto before = rebuilds();
  click("snooze_15");
  EXPECT_EQ(world.taken(), Lines{"hide_bar"});
  EXPECT_EQ(rebuilds(), before + 1);
  // The bar was hidden, yet the menu stays in its awake form because no snooze could be stored.
  EXPECT_EQ(menu()[1], "test_hud: Show dictation pill");
  click("wake");
  EXPECT_EQ(world.taken(), Lines{"refresh_bar 0"});
  EXPECT_EQ(rebuilds(), before + 2);
}

TEST_F(TrayActions, TheTestLookLastsThreeSeconds) {
  click("test_hud");
  EXPECT_EQ(world.taken(), Lines{"refresh_bar 1"});
  world.run_thread();
  EXPECT_EQ(world.taken(), (Lines{"sleep 3000ms", "refresh_bar 0"}));
}

TEST_F(TrayActions, ATimerThatWakesAfterTheShellWentDoesNothing) {
  click("snooze_15");
  world.taken();
  // The timer is taken out and run after the shell is gone, so it must neither keep the shell
  // alive nor use it. Not even a sleep is recorded: the body stops before waiting.
  auto timer = std::move(world.threads.front());
  world.threads.clear();
  shell.reset();
  timer();
  EXPECT_EQ(world.taken(), Lines{});
}

TEST_F(TrayActions, ATimerCutShortByQuittingRefreshesNothing) {
  const std::pair<const char*, const char*> rows[] = {{"snooze_15", "sleep 900000ms"}, {"test_hud", "sleep 3000ms"}};
  for (const auto& [item, slept] : rows) {
    click(item);
    world.taken();
    // With this set the fixture's sleep returns false but still moves the clock past the deadline,
    // so it is the false answer, not a running snooze, that prevents the refresh.
    world.quitting = true;
    const auto before = rebuilds();
    world.run_thread();
    EXPECT_EQ(world.taken(), Lines{slept}) << item;
    EXPECT_EQ(rebuilds(), before) << item;
    world.quitting = false;
    // Resets the snooze for the next row; the refresh_bar this records is dropped by the taken()
    // after that row's click.
    click("wake");
  }
}

}  // namespace
}  // namespace vorbellix::tray

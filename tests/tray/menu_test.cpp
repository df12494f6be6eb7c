/*
 * Checks the menu that is built from the account, the profiles, the snooze, the meeting and the
 * language, and when it is rebuilt. A test changes world, calls refresh_tray or emits an account
 * event, and reads the result through menu() as lines of id and label. The services read world
 * afresh at each call, so one installed tray can serve many rows. install() has to come before
 * menu(), which reads the installed item.
 */
#include "tray/menu.hpp"

#include "core/log.hpp"
#include "tray/actions.hpp"
#include "tray_fixture.hpp"

namespace vorbellix::tray {
namespace {

using account::profiles::ProfileState;
using account::profiles::ProfilesView;
using testing::profile;
using testing::TrayTest;
using Status = AccountView::Status;
using Lines = std::vector<std::string>;

// The part below the account section while the pill is shown and no meeting runs. A snooze removes
// the three snooze items and puts wake in place of test_hud; a meeting changes only the
// notes_toggle label.
const Lines kTail = {"test_hud: Show dictation pill", "—", "notes_toggle: Take meeting notes",
                     "notes_open: Meeting notes…", "—", "snooze_15: Hide the pill for 15 minutes",
                     "snooze_60: Hide the pill for an hour", "snooze_open: Hide the pill until I reopen Vorbellix", "—",
                     "quit: Quit Vorbellix"};

// The head has to bring its own closing separator when it holds account items: with accounts off,
// neither those items nor that separator appear.
Lines joined(Lines head, const Lines& tail = kTail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

AccountView signed_in(std::string email, std::optional<std::string> name) {
  return AccountView{true, Status::SignedIn, std::move(email), std::move(name)};
}

// The active profile is first and carries the true flag, so the profiles passed in start at index
// 1. It gets no switch item in the expected menus.
ProfilesView listing(std::vector<account::profiles::Profile> others) {
  ProfilesView v;
  v.active = "p-me";
  v.profiles.push_back({profile("p-me", "me@example.com", "Me", ProfileState::SignedIn), true});
  for (auto& p : others) v.profiles.push_back({std::move(p), false});
  return v;
}

TEST_F(TrayTest, TheMenuFollowsTheAccountTheProfilesTheSnoozeAndTheMeeting) {
  const std::string forty(40, 'n');
  // This is over the limit of 40, so the label keeps the first 39 characters, up to the Sm of
  // Smyth, and adds an ellipsis.
  const std::string forty_one = "Bartholomew Quincy Featherstonehaugh-Smyth";  // 42 characters
  struct Row {
    std::string name;
    AccountView account;
    ProfilesView profiles;
    SnoozeState snooze;
    bool meeting;
    Lines expected;
  };
  // Together with the active one these make five profiles, and account_add disappears from the
  // menu. The row with three others, four in all, still offers it.
  const auto five = listing({profile("p2", "b@example.com", {}, ProfileState::SignedIn),
                             profile("p3", "c@example.com", {}, ProfileState::SignedIn),
                             profile("p4", "d@example.com", {}, ProfileState::SignedIn),
                             profile("p5", "e@example.com", {}, ProfileState::SignedIn)});
  // Labels fall back in two ways. The signed-in account shows its trimmed name, or its address
  // exactly as stored when the name is missing or blank. Another profile shows its trimmed
  // address, then its trimmed name, then the words Signed out; its item is disabled when its state
  // is SignedOut, and an address then gains those words as a suffix.
  const std::vector<Row> rows = {
      {"accounts turned off", AccountView{false, Status::SignedIn, "me@example.com", "Me"}, listing({}), {}, false,
       joined({"settings: Open Vorbellix"})},
      {"signed out, no other profile", AccountView{true, Status::SignedOut, {}, {}}, listing({}), {}, false,
       joined({"settings: Open Vorbellix", "account_sign_in: Sign in…", "—"})},
      {"signing in", AccountView{true, Status::SigningIn, {}, {}}, listing({}), {}, false,
       joined({"settings: Open Vorbellix", "account_sign_in: Sign in…", "—"})},
      {"signed out with two other profiles", AccountView{true, Status::SignedOut, {}, {}},
       listing({profile("p2", " b@example.com ", "B", ProfileState::SignedIn),
                profile("p3", "c@example.com", {}, ProfileState::SignedOut)}),
       {}, false,
       joined({"settings: Open Vorbellix", "account_sign_in: Sign in…", "account_switch_p2: b@example.com",
               "account_switch_p3: c@example.com · Signed out (off)", "—"})},
      {"signed in with a name", signed_in("me@example.com", "  Ada Lovelace "), listing({}), {}, false,
       joined({"settings: Open Vorbellix", "account_who: Ada Lovelace (off)", "account_add: Add account…",
               "account_manage: Manage account…", "—"})},
      {"signed in with a blank name", signed_in(" me@example.com", " \t "), listing({}), {}, false,
       joined({"settings: Open Vorbellix", "account_who:  me@example.com (off)", "account_add: Add account…",
               "account_manage: Manage account…", "—"})},
      {"a name of more than 40 characters", signed_in("me@example.com", forty_one), listing({}), {}, false,
       joined({"settings: Open Vorbellix", "account_who: Bartholomew Quincy Featherstonehaugh-Sm… (off)",
               "account_add: Add account…", "account_manage: Manage account…", "—"})},
      {"a name of exactly 40 characters", signed_in("me@example.com", forty), listing({}), {}, false,
       joined({"settings: Open Vorbellix", "account_who: " + forty + " (off)", "account_add: Add account…",
               "account_manage: Manage account…", "—"})},
      {"five profiles on this computer", signed_in("me@example.com", {}), five, {}, false,
       joined({"settings: Open Vorbellix", "account_who: me@example.com (off)", "account_switch_p2: b@example.com",
               "account_switch_p3: c@example.com", "account_switch_p4: d@example.com", "account_switch_p5: e@example.com",
               "account_manage: Manage account…", "—"})},
      {"other profiles without an address", signed_in("me@example.com", {}),
       listing({profile("p2", {}, " Bea ", ProfileState::SignedIn), profile("p3", " ", {}, ProfileState::SignedIn),
                profile("p4", {}, {}, ProfileState::SignedOut)}),
       {}, false,
       joined({"settings: Open Vorbellix", "account_who: me@example.com (off)", "account_switch_p2: Bea",
               "account_switch_p3: Signed out", "account_switch_p4: Signed out (off)", "account_add: Add account…",
               "account_manage: Manage account…", "—"})},
      {"snoozed until the next start", AccountView{}, listing({}), {SnoozeState::Kind::UntilNextStart, {}}, false,
       {"settings: Open Vorbellix", "wake: Show the pill again", "—", "notes_toggle: Take meeting notes",
        "notes_open: Meeting notes…", "—", "quit: Quit Vorbellix"}},
      {"a meeting being recorded", AccountView{}, listing({}), {}, true,
       {"settings: Open Vorbellix", "test_hud: Show dictation pill", "—", "notes_toggle: Stop meeting notes",
        "notes_open: Meeting notes…", "—", "snooze_15: Hide the pill for 15 minutes",
        "snooze_60: Hide the pill for an hour", "snooze_open: Hide the pill until I reopen Vorbellix", "—",
        "quit: Quit Vorbellix"}},
  };
  install();
  for (const auto& r : rows) {
    world.account = r.account;
    world.profiles = r.profiles;
    world.meeting = r.meeting;
    **world.snooze->lock() = r.snooze;
    refresh_tray(*shell);
    EXPECT_EQ(menu(), r.expected) << r.name;
  }
}

TEST_F(TrayTest, ASnoozeWhoseDeadlinePassedShowsTheFullMenuAgain) {
  install();
  **world.snooze->lock() = SnoozeState{SnoozeState::Kind::Until, world.clock->steady() + kSnooze15};
  refresh_tray(*shell);
  EXPECT_EQ(menu()[1], "wake: Show the pill again");
  // The clock now stands exactly on the deadline, which already counts as over. No timer was
  // queued, as the state was written directly; the refresh alone compares the deadline with the
  // clock.
  world.clock->advance(kSnooze15);
  refresh_tray(*shell);
  EXPECT_EQ(menu(), joined({"settings: Open Vorbellix"}));
}

TEST_F(TrayTest, ChangingTheLanguageRelabelsEveryItem) {
  world.account = signed_in("me@example.com", {});
  world.profiles = listing({profile("p3", "c@example.com", {}, ProfileState::SignedOut)});
  install();
  // A language tag with a region still finds the German labels. The addresses stay as they are,
  // while the signed-out suffix is translated.
  world.settings.general.interface_language = "de-AT";
  refresh_tray(*shell);
  EXPECT_EQ(menu(), (Lines{"settings: Vorbellix öffnen", "account_who: me@example.com (off)",
                           "account_switch_p3: c@example.com · Abgemeldet (off)", "account_add: Konto hinzufügen…",
                           "account_manage: Konto verwalten…", "—", "test_hud: Diktierleiste anzeigen", "—",
                           "notes_toggle: Besprechungsnotizen erstellen", "notes_open: Besprechungsnotizen…", "—",
                           "snooze_15: Leiste für 15 Minuten ausblenden", "snooze_60: Leiste für eine Stunde ausblenden",
                           "snooze_open: Leiste ausblenden, bis ich Vorbellix wieder öffne", "—",
                           "quit: Vorbellix beenden"}));
  // Switching again shows that the language is read at every refresh and not kept from the first.
  world.settings.general.interface_language = "ja";
  refresh_tray(*shell);
  EXPECT_EQ(menu().front(), "settings: Vorbellix を開く");
  EXPECT_EQ(menu().back(), "quit: Vorbellix を終了");
}

TEST_F(TrayTest, AccountNamesAreLabelsNeverMarkup) {
  // The text must reach the item unchanged, neither stripped nor escaped. Both labels are under 40
  // characters (22 and 30), so shortening plays no part.
  world.account = signed_in("me@example.com", "<b>Eve</b> & <i>co</i>");
  world.profiles = listing({profile("p2", "<script>x</script>@example.com", {}, ProfileState::SignedIn)});
  install();
  EXPECT_EQ(menu()[1], "account_who: <b>Eve</b> & <i>co</i> (off)");
  EXPECT_EQ(menu()[2], "account_switch_p2: <script>x</script>@example.com");
}

TEST_F(TrayTest, AccountEventsRebuildOnlyWhenTheAccountPartChanges) {
  world.account = signed_in("me@example.com", "Me");
  world.profiles = listing({});
  install();
  struct Step {
    std::string name;
    std::function<void()> change;
    bool rebuilds;
  };
  // The steps build on each other, as world keeps the earlier changes. The meeting set in the
  // second step stays on, and shows that a change outside the account section is not enough for a
  // rebuild.
  const std::vector<Step> steps = {
      {"usage only", [] {}, false},
      {"a meeting started (not the account part)", [&] { world.meeting = true; }, false},
      {"a new name", [&] { world.account.name = "Me Too"; }, true},
      {"the same again", [] {}, false},
      {"another profile added", [&] { world.profiles = listing({profile("p2", "b@x.org", {}, ProfileState::SignedIn)}); },
       true},
      {"that profile signed out", [&] { world.profiles.profiles[1].first.state = ProfileState::SignedOut; }, true},
      {"signed out", [&] { world.account = AccountView{true, Status::SignedOut, {}, {}}; }, true},
      {"accounts turned off", [&] { world.account.enabled = false; }, true},
  };
  for (const auto& s : steps) {
    s.change();
    const auto before = rebuilds();
    // Both events are sent after each change, yet at most one rebuild is expected: the first
    // stores the new account section, and the second finds it equal.
    for (const char* event : {"account://changed", "profiles://changed"}) shell->emit(event, core::json::OrderedJson::object());
    EXPECT_EQ(rebuilds() - before, s.rebuilds ? 1u : 0u) << s.name;
  }
}

TEST_F(TrayTest, APoisonedSectionLockRefreshesOnEveryAccountEvent) {
  install();
  // Poisons the lock by letting the exception destroy the guard. The last section can then not be
  // compared, so the code cannot tell that nothing changed and rebuilds on both calls.
  try {
    auto g = tray_state(*shell).last_account_section.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  const auto before = rebuilds();
  refresh_if_accounts_changed(*shell);
  refresh_if_accounts_changed(*shell);
  EXPECT_EQ(rebuilds() - before, 2u);
  EXPECT_EQ(menu().front(), "settings: Open Vorbellix");
}

TEST_F(TrayTest, RefreshesWithoutAnItemDoNothingAndAFailedInstallKeepsTheMenu) {
  // Before install() there is no tray item, so this call must neither build a menu nor fail.
  refresh_tray(*shell);
  EXPECT_EQ(rebuilds(), 0u);
  EXPECT_FALSE(shell->tray());
  install();
  const auto installed = menu();
  core::log::Capture log;
  shell->fail_operation("set_tray_menu", "the indicator went away");
  // Without the failure this would relabel notes_toggle to Stop meeting notes, so an unchanged
  // menu shows that the old one was kept.
  world.meeting = true;
  refresh_tray(*shell);
  EXPECT_EQ(menu(), installed);
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "could not update the menu bar item: the indicator went away"));
}

TEST_F(TrayTest, TheRecordingMarkSitsBesideTheIcon) {
  install();
  show_recording(*shell, true);
  // The mark is a title of one filled circle; stopping has to empty the title again, or the mark
  // would stay.
  EXPECT_EQ(shell->tray()->title, "\u25CF");
  show_recording(*shell, false);
  EXPECT_EQ(shell->tray()->title, "");
}

TEST(TrayLabels, LongLabelsAreShortenedByCharacters) {
  struct Row {
    std::string text;
    std::string expected;
  };
  // The limit of 40 includes the ellipsis: 40 letters stay whole, while 41 keep 39 and gain the
  // ellipsis, which makes 40 again.
  const std::string a39(39, 'a');
  const Row rows[] = {
      {"", ""},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), a39 + "…"},
      {std::string(40, 'x') + "yz", std::string(39, 'x') + "…"},
      // 40 characters of two bytes each stay whole; 41 are cut by characters, not bytes.
      {[] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }()},
      {[] { std::string s; for (int i = 0; i < 41; ++i) s += "日"; return s; }(),
       [] { std::string s; for (int i = 0; i < 39; ++i) s += "日"; return s + "…"; }()},
  };
  for (const auto& r : rows) EXPECT_EQ(shorten_label(r.text), r.expected) << r.text;
}

}  // namespace
}  // namespace vorbellix::tray

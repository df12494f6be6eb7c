// The shortcut commands against a fake hotkey thread that answers, refuses or stays silent.
#include "commands/shortcuts.hpp"

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "fakes/fake_hotkey_thread.hpp"

namespace vorbellix::commands {
namespace {

using namespace std::chrono_literals;
using core::json::Json;
using platform::PageAnswer;
using vorbellix::testing::FakeHotkeyThread;
using Strings = std::vector<std::string>;

// Calls the command bodies directly, without a dispatcher or shell. The hotkey slot stands for the
// service: empty means it is not running, and a test fills it with the service of a fake thread
// whose log shows what was asked of it.
class ShortcutCommands : public ::testing::Test {
 protected:
  // Built anew for each call, so a test may change limit between calls. The meeting flag is read
  // through a lambda at the moment the command asks.
  ShortcutServices services() {
    return ShortcutServices{
        .running = settings::RunningSettings{tree, [this](const settings::Settings&) { ++published; }},
        .hotkeys = hotkeys,
        .tap_failure = tap_failure,
        .meeting_running = [this] { return meeting; },
        .accessibility_trusted = [] { return true; },
        .limit = limit,
    };
  }
  PageAnswer call(ShortcutBody body, Json args = Json::object()) {
    auto svc = services();
    return body(svc, args);
  }
  void run_service(FakeHotkeyThread& fake) { **hotkeys.lock() = fake.service(); }
  void record_failure(std::string text) { **tap_failure.lock() = std::move(text); }
  settings::Settings current() { return settings::settings_snapshot(tree); }
  // Dereferences the answer, so a test has to assert success before it calls this.
  static Json json_of(const PageAnswer& a) { return Json::parse(a->text); }
  // Drops the fixture's hold on the service even when an assertion ended the test before its own
  // clean-up line.
  void TearDown() override { **hotkeys.lock() = nullptr; }

  core::Guarded<settings::Settings> tree{"settings", settings::default_settings()};
  HotkeySlot hotkeys{"hotkey"};
  core::Guarded<std::optional<std::string>> tap_failure{"tap failure"};
  bool meeting = false;
  // The wait allowed for an answer from the hotkey thread. The refusal test shortens it so that
  // its silent thread costs little time.
  std::chrono::milliseconds limit = 2000ms;
  int published = 0;
};

// An accepted binding is sent to the hotkey thread and stored in the spelling the caller used:
// "ctrl+alt+h" is neither capitalised nor reordered.
TEST_F(ShortcutCommands, SetHotkeyBindsThenStoresTheBinding) {
  struct Row {
    const char* name;
    Json args;
    Strings sent;
    std::string primary, secondary;
    const char* behavior;  // of the changed binding
  };
  // Only the role hands_free selects the secondary binding; a missing role and "primary" both mean
  // push-to-talk. Alt+Space is the default primary combo, so the last row would fail as already in
  // use if a binding's own combo were not left out of the check.
  const Row rows[] = {
      {"push-to-talk by default", {{"combo", "Ctrl+Alt+K"}}, {"bind PushToTalk Ctrl+Alt+K"}, "Ctrl+Alt+K",
       "Alt+Shift+Space", "push_to_talk"},
      {"any other role is push-to-talk", {{"combo", "Ctrl+Alt+K"}, {"role", "primary"}}, {"bind PushToTalk Ctrl+Alt+K"},
       "Ctrl+Alt+K", "Alt+Shift+Space", "push_to_talk"},
      {"hands-free is the secondary, toggling", {{"combo", "ctrl+alt+h"}, {"role", "hands_free"}},
       {"bind HandsFree ctrl+alt+h"}, "Alt+Space", "ctrl+alt+h", "toggle"},
      {"its own combo passes the conflict check", {{"combo", "Alt+Space"}}, {"bind PushToTalk Alt+Space"}, "Alt+Space",
       "Alt+Shift+Space", "push_to_talk"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    **tree.lock() = settings::default_settings();
    published = 0;
    // A fresh fake starts with an empty log, so the log compared below holds this row's request
    // alone.
    FakeHotkeyThread fake;
    run_service(fake);
    const auto answer = call(set_hotkey, r.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(fake.log(), r.sent);
    EXPECT_EQ(current().hotkeys.primary.combo, r.primary);
    EXPECT_EQ(current().hotkeys.secondary.combo, r.secondary);
    // The key is looked for first because some rows pass no role. The result decides which half of
    // the reply is compared.
    const bool hands_free = r.args.contains("role") && r.args["role"] == "hands_free";
    const Json answered = json_of(answer)["hotkeys"][hands_free ? "secondary" : "primary"];
    EXPECT_EQ(answered["behavior"], r.behavior);
    EXPECT_EQ(answered["combo"], hands_free ? r.secondary : r.primary);
    // One publish per row; the tree was put back directly under its lock, which does not go
    // through the publish hook.
    EXPECT_EQ(published, 1);
  }
}

// Whatever stage refuses, the primary combo stays Alt+Space and nothing is published. That holds
// even when the bind request had already gone out.
TEST_F(ShortcutCommands, RefusalsLeaveTheSettingsAlone) {
  struct Row {
    const char* name;
    Json args;
    bool running;
    FakeHotkeyThread::Mode mode;
    // With no service in the slot this text becomes the reply; when it is empty too, a general
    // message is used.
    std::optional<std::string> failure;  // the last tap-start failure
    std::string error;
    Strings sent;
  };
  // The sent column shows how far a request got. Conflicts, unreadable combos, reserved combos and
  // missing arguments stop before the hotkey thread, so it is empty; a refusing or silent thread
  // did receive the bind. The first row also shows that conflicts ignore case and that the reply
  // spells the combo in its standard form.
  const Row rows[] = {
      {"the hands-free combo is in use", {{"combo", "alt+shift+space"}}, true, FakeHotkeyThread::Mode::Answer,
       std::nullopt, "Alt+Shift+Space is already used by another Vorbellix shortcut", {}},
      {"a blank combo is unparsable", {{"combo", ""}}, true, FakeHotkeyThread::Mode::Answer, std::nullopt,
       " is not a shortcut this system understands", {}},
      {"a reserved combo", {{"combo", "Ctrl+Q"}}, true, FakeHotkeyThread::Mode::Answer, std::nullopt,
       "Ctrl+Q is reserved — applications use this to quit", {}},
      {"no service, no failure recorded", {{"combo", "Ctrl+Alt+K"}}, false, FakeHotkeyThread::Mode::Answer,
       std::nullopt, "The keyboard shortcut service is not running.", {}},
      {"no service, the recorded failure", {{"combo", "Ctrl+Alt+K"}}, false, FakeHotkeyThread::Mode::Answer,
       "Accessibility is granted, but the keyboard tap would not start: x",
       "Accessibility is granted, but the keyboard tap would not start: x", {}},
      {"the hotkey thread refuses", {{"combo", "Ctrl+Alt+J"}}, true, FakeHotkeyThread::Mode::Answer, std::nullopt,
       "could not bind Ctrl+Alt+J: BadAccess: another client grabbed it", {"bind PushToTalk Ctrl+Alt+J"}},
      {"the hotkey thread does not answer", {{"combo", "Ctrl+Alt+K"}}, true, FakeHotkeyThread::Mode::Silent,
       std::nullopt, "the keyboard tap is not running", {"bind PushToTalk Ctrl+Alt+K"}},
      {"a missing argument", Json::object(), true, FakeHotkeyThread::Mode::Answer, std::nullopt,
       "invalid args `combo` for command `set_hotkey`: command set_hotkey missing required key combo", {}},
  };
  // Keeps the silent row short, since that command waits out the whole limit before it gives up.
  limit = 100ms;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    published = 0;
    **tap_failure.lock() = r.failure;
    FakeHotkeyThread fake(r.mode);
    // Set for each row but matters only where Ctrl+Alt+J is bound.
    fake.refuse("Ctrl+Alt+J", "BadAccess: another client grabbed it");
    **hotkeys.lock() = r.running ? fake.service() : nullptr;
    const auto answer = call(set_hotkey, r.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), r.error);
    EXPECT_EQ(fake.log(), r.sent);
    EXPECT_EQ(current().hotkeys.primary.combo, "Alt+Space");
    EXPECT_EQ(published, 0);
    **hotkeys.lock() = nullptr;
  }
}

// Named shortcuts follow the same check, bind and store path, with two exceptions: a blank combo
// unbinds, and mark is bound only while a meeting runs.
TEST_F(ShortcutCommands, NamedShortcuts) {
  struct Row {
    const char* name;
    std::string shortcut, combo;
    bool running, meeting;
    std::optional<std::string> error;
    Strings sent;
  };
  // The blank row stores its two spaces as given. Outside a meeting mark is saved without the
  // service, so it succeeds with an empty slot, while scratchpad is refused in the same state. The
  // assistant row conflicts because opt and Alt name the same modifier.
  const Row rows[] = {
      {"binds under its action", "scratchpad", "Ctrl+Alt+P", true, false, std::nullopt,
       {"bind Scratchpad Ctrl+Alt+P"}},
      {"translate_selection", "translate_selection", "Ctrl+Alt+L", true, false, std::nullopt,
       {"bind TranslateSelection Ctrl+Alt+L"}},
      {"a blank combo removes the binding and is stored", "cancel", "  ", true, false, std::nullopt,
       {"unbind Cancel"}},
      {"mark outside a meeting only saves, service or not", "mark", "Ctrl+Alt+M", false, false, std::nullopt, {}},
      {"mark during a meeting binds", "mark", "Ctrl+Alt+M", true, true, std::nullopt, {"bind Mark Ctrl+Alt+M"}},
      {"its own combo passes", "paste_last", "Cmd+Ctrl+V", true, false, std::nullopt, {"bind PasteLast Cmd+Ctrl+V"}},
      {"a name outside the table", "mark2", "Ctrl+Alt+M", true, false, "unknown shortcut mark2", {}},
      {"another shortcut's combo", "assistant", "opt+shift+t", true, false,
       "Alt+Shift+T is already used by another Vorbellix shortcut", {}},
      {"no service, whatever failure is recorded", "scratchpad", "Ctrl+Alt+P", false, false,
       "The keyboard shortcut service is not running.", {}},
      {"the hotkey thread refuses", "scratchpad", "Ctrl+Alt+J", true, false,
       "could not bind Ctrl+Alt+J: BadAccess: another client grabbed it", {"bind Scratchpad Ctrl+Alt+J"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    **tree.lock() = settings::default_settings();
    // Present in every row on purpose: set_named_hotkey answers the general "not running" text
    // even so, whereas set_hotkey would pass this recorded failure on.
    record_failure("Accessibility is granted, but the keyboard tap would not start: x");
    meeting = r.meeting;
    published = 0;
    FakeHotkeyThread fake;
    fake.refuse("Ctrl+Alt+J", "BadAccess: another client grabbed it");
    **hotkeys.lock() = r.running ? fake.service() : nullptr;
    // Taken after the reset and before the call, so a refusal can be checked against the whole
    // tree and not just the one combo.
    const settings::Settings before = current();
    const auto answer = call(set_named_hotkey, {{"name", r.shortcut}, {"combo", r.combo}});
    EXPECT_EQ(fake.log(), r.sent);
    if (r.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *r.error);
      EXPECT_EQ(settings::serialize_settings_ipc(current()), settings::serialize_settings_ipc(before));
      EXPECT_EQ(published, 0);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      // The shortcut's name is also its key in the published JSON.
      EXPECT_EQ(json_of(answer)["hotkeys"][r.shortcut], r.combo);
      // The table entry holds a pointer to the member for this shortcut, so one line reads
      // whichever field the row changed. The entry exists here because a name outside the table
      // has already been refused.
      EXPECT_EQ(current().hotkeys.*(find_named_shortcut(r.shortcut)->field), r.combo);
      EXPECT_EQ(published, 1);
    }
    **hotkeys.lock() = nullptr;
  }
}

// The hotkey slot stays empty throughout, so the null answers show that validation needs no
// running service.
TEST_F(ShortcutCommands, ValidateAsksNobody) {
  EXPECT_EQ(call(validate_hotkey, {{"combo", "Ctrl+Alt+K"}}), respond_null());
  // Alt+Shift+Space is the default hands-free combo, so it passes for that role as the binding's
  // own; without the role, the next call refuses the same combo as taken.
  EXPECT_EQ(call(validate_hotkey, {{"combo", "Alt+Shift+Space"}, {"role", "hands_free"}}), respond_null());
  EXPECT_EQ(call(validate_hotkey, {{"combo", "Alt+Shift+Space"}}).error(),
            "Alt+Shift+Space is already used by another Vorbellix shortcut");
  EXPECT_EQ(call(validate_hotkey, {{"combo", "K"}}).error(),
            "a shortcut needs at least one modifier, such as Alt or Ctrl — a bare key would fire while you type");
  EXPECT_EQ(published, 0);
}

// Unlike set_hotkey, these two commands save their value when no service is running, and they tell
// the thread only when there is one.
TEST_F(ShortcutCommands, HoldThresholdAndDoubleTap) {
  struct Row {
    const char* name;
    ShortcutBody body;
    Json args;
    bool running;
    Strings sent;
    std::uint32_t hold;
    bool double_tap;
  };
  // 2500 is cut to 1000 before it is both sent and stored, while 0 passes unchanged. The
  // double-tap rows expect 120 because that is the default hold threshold, which they must not
  // alter.
  const Row rows[] = {
      {"above a second is kept as a second", set_hold_threshold, {{"ms", 2500u}}, true, {"hold 1000ms"}, 1000, false},
      {"no lower bound", set_hold_threshold, {{"ms", 0u}}, true, {"hold 0ms"}, 0, false},
      {"saved while the tap is not running", set_hold_threshold, {{"ms", 300u}}, false, {}, 300, false},
      {"double tap on", set_double_tap_lock, {{"enabled", true}}, true, {"double-tap on"}, 120, true},
      {"double tap saved without the tap", set_double_tap_lock, {{"enabled", true}}, false, {}, 120, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    **tree.lock() = settings::default_settings();
    published = 0;
    FakeHotkeyThread fake;
    **hotkeys.lock() = r.running ? fake.service() : nullptr;
    const auto answer = call(r.body, r.args);
    ASSERT_TRUE(answer) << answer.error();
    // The expected number of entries is passed along, unlike in the bind tests, which read the log
    // straight after an answered bind. For rows without a service the count is zero.
    EXPECT_EQ(fake.log_when(r.sent.size()), r.sent);
    EXPECT_EQ(current().hotkeys.hold_threshold_ms, r.hold);
    EXPECT_EQ(current().hotkeys.double_tap_lock, r.double_tap);
    EXPECT_EQ(json_of(answer)["hotkeys"]["hold_threshold_ms"], r.hold);
    EXPECT_EQ(published, 1);
    **hotkeys.lock() = nullptr;
  }
}

// A service whose channel is closed is not the same as an empty slot: with the slot empty the
// value is saved, but here the send fails and the change is refused.
TEST_F(ShortcutCommands, AGoneHotkeyThreadChangesNothing) {
  auto [tx, rx] = hotkey::make_channel<hotkey::HotkeyCommand>();
  // Closing the receiving end makes the service look like one whose thread has ended.
  rx.close();
  **hotkeys.lock() = std::make_shared<hotkey::HotkeyService>(std::move(tx));
  EXPECT_EQ(call(set_hold_threshold, {{"ms", 200u}}).error(), "the keyboard tap is not running");
  EXPECT_EQ(call(set_double_tap_lock, {{"enabled", true}}).error(), "the keyboard tap is not running");
  // Still the default, so the 200 was not stored ahead of the failed send.
  EXPECT_EQ(current().hotkeys.hold_threshold_ms, 120u);
  EXPECT_FALSE(current().hotkeys.double_tap_lock);
  EXPECT_EQ(published, 0);
}

// Ready follows the slot alone. A recorded failure can stand beside ready:true, since one combo
// may fail to bind while the service itself runs.
TEST_F(ShortcutCommands, ReadinessAndDiagnostics) {
  EXPECT_EQ(call(hotkey_ready)->text, "false");
  // Compared as text and not as parsed JSON, so the order of the keys and the explicit null are
  // fixed too.
  EXPECT_EQ(call(hotkey_diagnostics)->text, R"({"ready":false,"accessibility_granted":true,"reason":null})");
  record_failure("Accessibility is granted, but Ctrl+Alt+J could not be bound: no");
  FakeHotkeyThread fake;
  run_service(fake);
  EXPECT_EQ(call(hotkey_ready)->text, "true");
  EXPECT_EQ(call(hotkey_diagnostics)->text,
            R"({"ready":true,"accessibility_granted":true,"reason":"Accessibility is granted, but Ctrl+Alt+J could not be bound: no"})");
}

}  // namespace
}  // namespace vorbellix::commands

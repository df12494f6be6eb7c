/*
 * Checks how the application brings up its global keyboard shortcuts, from the accessibility
 * answer to the last binding. Two of the tests drive watch_accessibility with a scripted
 * permission answer and a starter function of their own, then read the outcome from its return
 * value, the shared window state and the captured log. They need an AppState managed on the shell
 * before that call, and they clear the stored service at the end. The other two tests call
 * start_x11_service without a display and list the shortcuts that a given Settings yields.
 */
#include "app/internal/hotkey_listener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "fakes/fake_hotkey_thread.hpp"
#include "platform/headless/scripted_key_tap.hpp"

namespace vorbellix::app {
namespace {

using core::log::Level;

// Answers the permission questions without the system. The trusted flag alone decides the outcome,
// and the prompt does nothing, so a test run opens no dialog.
struct Probe final : permissions::PermissionProbe {
  bool trusted = false;
  bool accessibility_trusted() override { return trusted; }
  void prompt_accessibility_trust() override {}
  bool microphone_granted() override { return true; }
};

TEST(HotkeyListener, AccessibilityDecidesWhetherTheServiceStarts) {
  struct Case {
    const char* name;
    bool trusted;
    std::optional<std::string> start_error;  // none: the service comes up
    bool result;
    std::optional<std::string> failure;
    // The one Error record the attempt should leave; none means that no Error may be logged at
    // all.
    std::optional<std::string> error_line;
  };
  // The starter's reason is wrapped on its way out. "the tap did not start within 5s" first gains
  // "could not start the keyboard tap: ", and that text then gets one prefix for the stored
  // failure and another for the log. Missing access sets a failure text too, but logs no error.
  const std::vector<Case> cases = {
      {"not trusted", false, std::nullopt, false, std::string(kNoAccessText), std::nullopt},
      {"trusted, the tap comes up", true, std::nullopt, true, std::nullopt, std::nullopt},
      {"trusted, the tap times out", true, "the tap did not start within 5s", false,
       "Accessibility is granted, but the keyboard tap would not start: could not start the keyboard tap: the tap "
       "did not start within 5s",
       "keyboard tap unavailable: could not start the keyboard tap: the tap did not start within 5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = testing::headless_shell();
    manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
    Probe probe;
    probe.trusted = c.trusted;
    int starts = 0;
    auto source = std::make_shared<platform::headless::ScriptedKeyTap>();
    StartService start = [&](std::chrono::milliseconds limit)
        -> std::expected<std::shared_ptr<hotkey::HotkeyService>, std::string> {
      ++starts;
      // Pins the time limit that watch_accessibility hands to the starter.
      EXPECT_EQ(limit, std::chrono::seconds(5));
      if (c.start_error) return std::unexpected(*c.start_error);
      // A real service runs on the scripted source, so the bindings it makes can be seen
      // afterwards in source->grabs().
      return hotkey::start_service({source, std::make_shared<AppActionSink>(*shell), std::chrono::milliseconds(120),
                                    app_state(*shell).clock},
                                   limit, app_state(*shell).workers);
    };
    core::log::Capture cap;
    EXPECT_EQ(watch_accessibility(*shell, probe, start), c.result);
    auto& state = app_state(*shell);
    EXPECT_EQ(**state.windows.tap_failure.lock(), c.failure);
    EXPECT_EQ(**state.windows.hotkeys.lock() != nullptr, c.result);
    std::size_t errors = 0;
    // Each comparison adds 0 or 1, so the total is the number of Error records and a repeated line
    // would fail the check below.
    for (const auto& r : cap.records()) errors += r.level == Level::Error;
    EXPECT_EQ(errors, c.error_line ? 1u : 0u);
    if (c.error_line) {
      EXPECT_TRUE(cap.contains(Level::Error, *c.error_line));
    }
    if (c.result) {
      // The configured shortcuts are bound, the dictation bindings first.
      EXPECT_TRUE(cap.contains(Level::Info, "PushToTalk hotkey bound to Alt+Space"));
      EXPECT_TRUE(cap.contains(Level::Info, "HandsFree hotkey bound to Alt+Shift+Space"));
      EXPECT_TRUE(cap.contains(Level::Info, "Cancel hotkey bound to Escape"));
      EXPECT_FALSE(source->grabs().empty());
      // A running service answers at once.
      EXPECT_TRUE(watch_accessibility(*shell, probe, start));
      // The second call returned true without calling the starter, which leaves the count at 1.
      EXPECT_EQ(starts, 1);
    } else if (c.trusted) {
      // The watcher retries every second; an unchanged reason is not logged again.
      cap.clear();
      // The starter fails with the same text as before, and the log, emptied just above, must stay
      // empty at every level.
      EXPECT_FALSE(watch_accessibility(*shell, probe, start));
      EXPECT_TRUE(cap.records().empty());
    }
    **state.windows.hotkeys.lock() = nullptr;
  }
}

// A refusal costs only the shortcut concerned: the service is kept and the remaining bindings are
// still sent.
TEST(HotkeyListener, ARefusedShortcutIsRecordedWhileTheOthersStayBound) {
  auto shell = testing::headless_shell();
  settings::Settings s;
  s.hotkeys.double_tap_lock = true;
  s.hotkeys.scratchpad = "Ctrl+Alt+P";
  // An empty combination for a built-in action still sends a command, "unbind Cancel", while the
  // blank hotkey of the second snippet below sends nothing.
  s.hotkeys.cancel = "";
  s.snippets.items = {{"sig", "signature", "Regards", std::string("Ctrl+Alt+S")},
                      {"blank", "blank", "x", std::string("   ")}};
  // Leaves exactly one transform, however many the defaults hold, so the expected list ends with a
  // single Transform entry.
  s.transforms.items.resize(1);
  s.transforms.items[0].id = "tidy";
  s.transforms.items[0].hotkey = "Ctrl+Alt+T";
  manage_state(*shell, std::make_shared<AppState>(s));
  Probe probe;
  probe.trusted = true;
  vorbellix::testing::FakeHotkeyThread fake;
  // One refusal hits a built-in action and the other a snippet. The first is logged as an Error
  // and becomes the stored failure; the second is only a Warn and does not appear in that text.
  fake.refuse("Ctrl+Alt+P", "BadAccess");
  fake.refuse("Ctrl+Alt+S", "BadAccess");
  StartService start = [&](std::chrono::milliseconds) -> std::expected<std::shared_ptr<hotkey::HotkeyService>, std::string> {
    return fake.service();
  };
  core::log::Capture cap;
  EXPECT_TRUE(watch_accessibility(*shell, probe, start));
  auto& state = app_state(*shell);
  EXPECT_EQ(**state.windows.tap_failure.lock(),
            "Accessibility is granted, but Ctrl+Alt+P could not be bound: could not bind Ctrl+Alt+P: BadAccess");
  EXPECT_TRUE(cap.contains(Level::Error, "could not bind Ctrl+Alt+P for Scratchpad: could not bind Ctrl+Alt+P: BadAccess"));
  EXPECT_TRUE(cap.contains(Level::Warn, "could not bind Ctrl+Alt+S for snippet sig: could not bind Ctrl+Alt+S: BadAccess"));
  // Refused combinations are listed as well, since the log holds what was sent and not what was
  // accepted. The order is part of the check: the double-tap setting, the built-in actions, then
  // snippets and transforms.
  const std::vector<std::string> sent = {
      "double-tap on",
      "bind PushToTalk Alt+Space",
      "bind HandsFree Alt+Shift+Space",
      "bind Scratchpad Ctrl+Alt+P",
      "bind PasteLast Cmd+Ctrl+V",
      "bind UndoEdit Opt+Shift+Z",
      "bind CommandMode Opt+Shift+E",
      "unbind Cancel",
      "bind RepolishLast Option+Shift+P",
      "bind Notetaker Opt+Shift+N",
      "bind Assistant Opt+Shift+A",
      "bind Translate Opt+Shift+T",
      "bind TranslateSelection Opt+Shift+L",
      "bind Snippet(\"sig\") Ctrl+Alt+S",
      "bind Transform(\"tidy\") Ctrl+Alt+T",
  };
  EXPECT_EQ(fake.log(), sent);
  EXPECT_EQ(**state.windows.hotkeys.lock(), fake.service());
  fake.release();
  **state.windows.hotkeys.lock() = nullptr;
}

TEST(HotkeyListener, WithoutAnXDisplayTheX11ServiceSaysSo) {
  // Keeps a copy of the text, because the pointer from getenv may not survive the change to the
  // environment.
  std::optional<std::string> saved;
  if (const char* d = std::getenv("DISPLAY")) saved = d;
  ::unsetenv("DISPLAY");
  auto shell = testing::headless_shell();
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}));
  const auto started = start_x11_service(*shell, std::chrono::seconds(5));
  // Restored before the first assertion: a failing ASSERT leaves the test at once, and later tests
  // in the same process would then run without their display.
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Failed to create event tap: no X display (DISPLAY is not set); global shortcuts need an X11 session");
}

TEST(HotkeyListener, ConfiguredShortcutsInBindingOrder) {
  settings::Settings s;
  s.snippets.items.push_back({"sig", "signature", "Regards", std::string("Ctrl+Alt+S")});
  // A snippet without a hotkey must not appear in the result.
  s.snippets.items.push_back({"plain", "plain", "text", std::nullopt});
  s.transforms.items.clear();
  std::vector<std::string> got;
  // Flattens each pair into one string, such as "Cancel=Escape", so a mismatch prints readably and
  // the order is compared too.
  for (const auto& [action, combo] : configured_shortcuts(s)) got.push_back(action.debug() + "=" + combo);
  const std::vector<std::string> want = {
      "PushToTalk=Alt+Space",       "HandsFree=Alt+Shift+Space",   "Scratchpad=Opt+S",
      "PasteLast=Cmd+Ctrl+V",       "UndoEdit=Opt+Shift+Z",        "CommandMode=Opt+Shift+E",
      "Cancel=Escape",              "RepolishLast=Option+Shift+P", "Notetaker=Opt+Shift+N",
      "Assistant=Opt+Shift+A",      "Translate=Opt+Shift+T",       "TranslateSelection=Opt+Shift+L",
      "Snippet(\"sig\")=Ctrl+Alt+S",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorbellix::app

// The shortcut check and the registration of one snippet's or transform's shortcut.
#include "commands/shortcuts.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "hotkey/service.hpp"
#include "platform/headless/scripted_key_tap.hpp"

namespace vorbellix::commands {
namespace {

using namespace std::chrono_literals;
using Kind = ShortcutError::Kind;

// Each combo gets at most one refusal, so the rows pin down which rule speaks and how the message
// spells the combo.
TEST(ShortcutCheck, RulesInOrder) {
  // No shortcut is named as the caller's own, so all the default ones count as taken.
  const std::vector<std::string> in_use = shortcuts_in_use(settings::default_settings(), std::nullopt);
  struct Row {
    const char* combo;
    std::optional<std::string> refusal;
  };
  // Cmd and Super are the same key in a reserved combo, yet Cmd+C passes because only Ctrl+C is
  // reserved. Ctrl+Opt+Shift+K has four keys and is refused, while Fn+Ctrl+Opt+K passes, so Fn
  // does not count towards the three. Modifiers alone are allowed, as is a mouse button without
  // one.
  const Row rows[] = {
      {"cmd+space", "Super+Space is reserved — the desktop uses this to switch the input source"},
      {"Super+Space", "Super+Space is reserved — the desktop uses this to switch the input source"},
      {"ctrl+c", "Ctrl+C is reserved — applications use this to copy"},
      {"alt+ctrl+delete", "Ctrl+Alt+Delete is reserved — the desktop uses this to log out"},
      {"alt+f4", "Alt+F4 is reserved — the desktop uses this to close a window"},
      {"Cmd+C", std::nullopt},
      {"K", "a shortcut needs at least one modifier, such as Alt or Ctrl — a bare key would fire while you type"},
      {"MouseX1", std::nullopt},
      {"Fn+K", std::nullopt},
      {"Ctrl+Opt+Shift+K", "a shortcut can use at most 3 keys"},
      {"Fn+Ctrl+Opt+K", std::nullopt},
      {"Ctrl+Opt+Shift", std::nullopt},
      {"Cmd+Foo", "Cmd+Foo is not a shortcut this system understands"},
      {"", " is not a shortcut this system understands"},
      {"shift+option+p", "Alt+Shift+P is already used by another Vorbellix shortcut"},
      {"Ctrl+Opt+9", std::nullopt},
  };
  for (const Row& r : rows) {
    const auto got = validate_combo(r.combo, in_use);
    if (r.refusal) {
      // Stops here on an unexpected success, because the next line reads an error that would not
      // exist.
      ASSERT_FALSE(got) << r.combo;
      EXPECT_EQ(got.error().message(), *r.refusal) << r.combo;
    } else {
      EXPECT_TRUE(got) << r.combo << ": " << got.error().message();
    }
  }
}

// The list gathers the fixed hotkeys first, then snippets, then transforms, each in its stored
// spelling.
TEST(ShortcutCheck, InUseLeavesOutBlanksAndTheCallersOwn) {
  auto s = settings::default_settings();
  s.hotkeys.cancel = "  ";
  // The item without a shortcut adds nothing, but "not a combo" is listed although it cannot be
  // parsed; only blanks and missing values are skipped.
  s.snippets.items = {{"sig", "signature", "Best, Ann", std::string("Ctrl+Opt+S")},
                      {"addr", "address", "1 Main St", std::string("not a combo")},
                      {"none", "none", "x", std::nullopt}};
  // Cut to one item, so the expected list ends with a single transform shortcut.
  s.transforms.items.resize(1);
  s.transforms.items[0].hotkey = "Opt+1";
  const auto all = shortcuts_in_use(s, std::nullopt);
  EXPECT_EQ(all, (std::vector<std::string>{"Alt+Space", "Alt+Shift+Space", "Option+Shift+P", "Opt+S", "Cmd+Ctrl+V",
                                           "Opt+Shift+Z", "Opt+Shift+E", "Opt+Shift+N", "Opt+Shift+M", "Opt+Shift+A",
                                           "Opt+Shift+T", "Opt+Shift+L", "Ctrl+Opt+S", "not a combo", "Opt+1"}));
  // Found although the list holds "Ctrl+Opt+S": combos are compared by meaning, not by text.
  EXPECT_EQ(validate_combo("ctrl+alt+s", all).error().kind, Kind::InUse);
  EXPECT_TRUE(validate_combo("ctrl+alt+s", shortcuts_in_use(s, std::string("Ctrl+Opt+S"))))
      << "saving an item with its own shortcut again";
}

// Reports an idle pipeline that is not armed and drops whatever is posted, so the service can run
// with nothing behind it.
class NullSink final : public hotkey::ActionSink {
 public:
  bool pipeline_idle() override { return true; }
  bool is_armed() override { return false; }
  void set_hands_free(bool) override {}
  void post(hotkey::WorkerJob) override {}
  void run_one_shot(const hotkey::HotkeyAction&) override {}
};

// Registering an item's shortcut gives the caller no result to check, so the test reads the tap's
// grabs and the log instead.
TEST(ItemShortcut, BindsUnbindsAndLogsFailures) {
  HotkeySlot slot{"hotkey"};
  set_item_shortcut(slot, hotkey::HotkeyAction::snippet("sig"), std::string("Ctrl+Opt+S"));  // no service: nothing

  // The test keeps its own share of the tap after giving it to the service, to see which combos
  // are grabbed.
  auto source = std::make_shared<platform::headless::ScriptedKeyTap>();
  core::threads::Workers workers;
  auto started =
      hotkey::start_service(hotkey::ServiceOptions{source, std::make_shared<NullSink>(), 120ms, std::make_shared<core::SystemClock>()}, 5000ms, workers);
  ASSERT_TRUE(started) << started.error();
  // Until this line the slot is empty and the call above had no effect; from here on requests
  // reach the running service.
  if (auto g = slot.lock()) **g = *started;

  set_item_shortcut(slot, hotkey::HotkeyAction::snippet("sig"), std::string("Ctrl+Opt+S"));
  EXPECT_EQ(source->grabs().size(), 1u);
  set_item_shortcut(slot, hotkey::HotkeyAction::snippet("sig"), std::string("   "));
  EXPECT_TRUE(source->grabs().empty()) << "a combo of spaces removes the binding";
  set_item_shortcut(slot, hotkey::HotkeyAction::transform("code"), std::string("Ctrl+Opt+C"));
  // A missing combo unbinds just as the spaces did, so the grab made for the transform one line
  // earlier is gone.
  set_item_shortcut(slot, hotkey::HotkeyAction::transform("code"), std::nullopt);
  EXPECT_TRUE(source->grabs().empty());

  // Started only after the successful calls, so the warning has to come from the bad combo below.
  core::log::Capture cap;
  set_item_shortcut(slot, hotkey::HotkeyAction::snippet("sig"), std::string("cmd+foo"));
  // The combo is named twice because the log line wraps the service's own error text, which
  // already begins with the same words.
  EXPECT_TRUE(cap.contains(core::log::Level::Warn,
                           "could not bind cmd+foo for Snippet(\"sig\"): could not bind cmd+foo: Unknown key: foo"));
}

}  // namespace
}  // namespace vorbellix::commands

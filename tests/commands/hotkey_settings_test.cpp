// The shortcut commands with and without a running hotkey thread: the shared check, what is
// registered, what is stored, and what the keyboard tap reports.
#include "commands/hotkey_settings.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "hotkey/recording_sink.hpp"
#include "platform/headless/scripted_key_tap.hpp"
#include "settings/settings.hpp"

namespace vorbellix::commands::hotkey_settings {
namespace {

using core::json::Json;
using namespace std::chrono_literals;

// Runs the shortcut commands by name against settings, a hotkey slot and a recorded tap failure
// held in the fixture. The slot starts empty, which is the state without a keyboard tap;
// start_tap() fills it.
class HotkeyCommands : public ::testing::Test {
 protected:
  platform::PageAnswer run(std::string_view command, Json args = Json::object()) {
    // The meeting state is passed as a function, so a test can switch `meeting_` between two calls
    // and the next command sees the new value.
    Services svc{settings::RunningSettings{tree_, [this](const settings::Settings&) { ++saves_; }}, hotkeys_, tap_failure_,
                 [this] { return meeting_; }, [] { return true; }};
    Body body = find(command);
    EXPECT_NE(body, nullptr) << command;
    return body(svc, args);
  }
  settings::Hotkeys held() { return settings::settings_snapshot(tree_).hotkeys; }
  // Starts a hotkey thread on a scripted keyboard tap and hands it to the commands.
  void start_tap() {
    // The service reads from `tap_`, which the fixture keeps as well, so a test can later ask the
    // same tap what was grabbed.
    auto started = hotkey::start_service(hotkey::ServiceOptions{tap_, std::make_shared<hotkey::testing::RecordingSink>(), 120ms, nullptr},
                                         5000ms, workers_);
    ASSERT_TRUE(started) << started.error();
    **hotkeys_.lock() = *started;
  }
  // Gives a success a text of its own, so that a command which should have been refused shows up
  // as a plain mismatch.
  static std::string message(const platform::PageAnswer& a) { return a ? std::string("(answered)") : a.error(); }

  // Declared first and therefore destroyed last, after the hotkey slot and the tap.
  core::threads::Workers workers_;
  std::shared_ptr<platform::headless::ScriptedKeyTap> tap_ = std::make_shared<platform::headless::ScriptedKeyTap>();
  core::Guarded<settings::Settings> tree_{"settings", settings::default_settings()};
  HotkeySlot hotkeys_{"hotkey"};
  core::Guarded<std::optional<std::string>> tap_failure_{"tap failure"};
  bool meeting_ = false;
  int saves_ = 0;
};

TEST_F(HotkeyCommands, WithoutAKeyboardTapNothingThatMustRegisterIsStored) {
  struct Row {
    const char* name;
    const char* command;
    Json args;
    std::string answer;
  };
  // The combo itself is checked before the service: a bare key, a reserved combo, one in use or
  // one of four keys gets its own message although no tap runs. Only a combo that passes meets the
  // missing service. A blank combo means removal, and that needs the service too.
  const Row rows[] = {
      {"a bare key", "set_hotkey", {{"combo", "K"}},
       "a shortcut needs at least one modifier, such as Alt or Ctrl — a bare key would fire while you type"},
      {"a combo the system keeps", "set_hotkey", {{"combo", "cmd+space"}}, "cmd+space is reserved — macOS uses this for Spotlight"},
      {"the hands-free combo for the primary binding", "set_hotkey", {{"combo", "Alt+Shift+Space"}},
       "Alt+Shift+Space is already used by another Vorbellix shortcut"},
      {"four keys", "validate_hotkey", {{"combo", "Ctrl+Opt+Shift+K"}}, "a shortcut can use at most 3 keys"},
      {"a valid combo with no tap", "set_hotkey", {{"combo", "Ctrl+Opt+D"}}, "The keyboard shortcut service is not running."},
      {"a named one with no tap", "set_named_hotkey", {{"name", "paste_last"}, {"combo", "Ctrl+F5"}},
       "The keyboard shortcut service is not running."},
      {"a removal with no tap", "set_named_hotkey", {{"name", "cancel"}, {"combo", " "}}, "The keyboard shortcut service is not running."},
      {"a name outside the table", "set_named_hotkey", {{"name", "mark2"}, {"combo", "F5"}}, "unknown shortcut mark2"},
      {"no combo", "set_hotkey", Json::object(), "invalid args `combo` for command `set_hotkey`: command set_hotkey missing required key combo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message(run(row.command, row.args)), row.answer);
  }
  // Still the defaults: none of the refusals above changed a binding or saved anything.
  EXPECT_EQ(held(), settings::Hotkeys{});
  EXPECT_EQ(saves_, 0);

  // The recorded start failure is the better answer.
  **tap_failure_.lock() = "could not start the keyboard tap: no display";
  EXPECT_EQ(message(run("set_hotkey", {{"combo", "Ctrl+Opt+D"}})), "could not start the keyboard tap: no display");
  const auto diagnostics = run("hotkey_diagnostics");
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->text, R"({"ready":false,"accessibility_granted":true,"reason":"could not start the keyboard tap: no display"})");
  EXPECT_EQ(run("hotkey_ready")->text, "false");
}

TEST_F(HotkeyCommands, ChecksAndThreadSettingsThatNeedNoTap) {
  // With no role given, the combo is checked for the primary binding, which holds Alt+Space
  // already. The same combo asked for the hands-free role is a conflict.
  EXPECT_EQ(run("validate_hotkey", {{"combo", "Alt+Space"}})->text, "null") << "its own combo is not in use";
  EXPECT_EQ(message(run("validate_hotkey", {{"combo", "Alt+Space"}, {"role", "hands_free"}})),
            "Alt+Space is already used by another Vorbellix shortcut");

  struct Row {
    std::uint32_t ms;
    std::uint32_t stored;
  };
  // 2500 is cut to the upper limit of 1000, while 0 and 400 are stored as given.
  for (const Row row : {Row{2500, 1000}, Row{0, 0}, Row{400, 400}}) {
    ASSERT_TRUE(run("set_hold_threshold", {{"ms", row.ms}}));
    EXPECT_EQ(held().hold_threshold_ms, row.stored) << row.ms;
  }
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(message(run("set_hold_threshold", {{"ms", -1}})).rfind("invalid args `ms` for command `set_hold_threshold`: ", 0), 0u);
  const auto locked = run("set_double_tap_lock", {{"enabled", true}});
  ASSERT_TRUE(locked);
  EXPECT_TRUE(core::json::parse(locked->text)->at("hotkeys").at("double_tap_lock").get<bool>());

  // The mark shortcut is the meeting's to register: without one it is only stored.
  ASSERT_TRUE(run("set_named_hotkey", {{"name", "mark"}, {"combo", "Ctrl+Opt+M"}}));
  EXPECT_EQ(held().mark, "Ctrl+Opt+M");
  meeting_ = true;
  // With a meeting on, the mark combo has to be registered at once, and without a service that
  // fails. The earlier combo therefore stays stored.
  EXPECT_EQ(message(run("set_named_hotkey", {{"name", "mark"}, {"combo", "Ctrl+Opt+K"}})), "The keyboard shortcut service is not running.");
  EXPECT_EQ(held().mark, "Ctrl+Opt+M");
  // Three hold thresholds, the double-tap lock and the first mark combo. The validations and the
  // refused calls saved nothing.
  EXPECT_EQ(saves_, 5);
}

TEST_F(HotkeyCommands, WithARunningTapCombosRegisterAndAreStoredAsWritten) {
  start_tap();
  const auto primary = run("set_hotkey", {{"combo", "ctrl+opt+d"}, {"role", "primary"}});
  ASSERT_TRUE(primary) << primary.error();
  // The text is kept in lower case as typed, not rewritten to a standard spelling.
  EXPECT_EQ(core::json::parse(primary->text)->at("hotkeys").at("primary"), (Json{{"combo", "ctrl+opt+d"}, {"behavior", "push_to_talk"}}));
  ASSERT_TRUE(run("set_hotkey", {{"combo", "Ctrl+Opt+H"}, {"role", "hands_free"}}));
  EXPECT_EQ(held().secondary, (settings::Binding{"Ctrl+Opt+H", settings::BindingBehavior::Toggle}));
  // The combo just given to the primary binding is now in use.
  EXPECT_EQ(message(run("set_named_hotkey", {{"name", "paste_last"}, {"combo", "Ctrl+Opt+D"}})),
            "Ctrl+Opt+D is already used by another Vorbellix shortcut");
  ASSERT_TRUE(run("set_named_hotkey", {{"name", "paste_last"}, {"combo", "Ctrl+F5"}}));
  // An empty combo removes the shortcut. It goes through because a service is running, and the
  // empty text is what gets stored.
  ASSERT_TRUE(run("set_named_hotkey", {{"name", "scratchpad"}, {"combo", ""}}));
  EXPECT_EQ(held().paste_last, "Ctrl+F5");
  EXPECT_EQ(held().scratchpad, "");
  EXPECT_FALSE(tap_->grabs().empty());
  EXPECT_EQ(run("hotkey_ready")->text, "true");
  // Primary, hands-free, paste_last and the removal of scratchpad; the refused paste_last does not
  // count.
  EXPECT_EQ(saves_, 4);
  **hotkeys_.lock() = nullptr;  // the thread ends before the tap it reads
}

}  // namespace
}  // namespace vorbellix::commands::hotkey_settings

// The permission, device and shortcut commands as the application binds them to its state.
#include <gtest/gtest.h>

#include "app/internal/commands.hpp"
#include "app/internal/watchers.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "fakes/fake_hotkey_thread.hpp"
#include "fakes/launched_profile.hpp"
#include "fakes/temp_home.hpp"
#include "hotkey/manager.hpp"
#include "platform/headless/audio_input.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {
namespace {

using core::json::Json;

class AppDeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = vorbellix::testing::headless_shell(
        [&](platform::ShellBuilder& b) { b.invoke_handler(commands::command_handler(dispatcher_)); });
    shell_->run({});
    manage_state(*shell_, std::make_shared<AppState>(settings::default_settings(), launched_.runtime()));
    app_state(*shell_).settings_hub.install(
        sync::hub::Hooks{.record = {}, .emit = [this](std::string_view e, const Json& p) { shell_->emit(e, p); }});
  }
  void TearDown() override {
    **app_state(*shell_).windows.hotkeys.lock() = nullptr;
  }
  platform::CommandReply call(std::string name, Json args = Json::object()) {
    return shell_->invoke("main", std::move(name), std::move(args));
  }
  bool announced() {
    for (const auto& e : shell_->events())
      if (e.event == "settings://changed") return true;
    return false;
  }

  vorbellix::testing::TempHome home_;
  vorbellix::testing::LaunchedProfile launched_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = make_dispatcher();
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

TEST_F(AppDeviceCommands, ShortcutsGoThroughTheStatesHotkeyService) {
  AppState& state = app_state(*shell_);
  EXPECT_EQ(call("set_hotkey", {{"combo", "Ctrl+Alt+K"}}).error(), "The keyboard shortcut service is not running.");
  vorbellix::testing::FakeHotkeyThread fake;
  **state.windows.hotkeys.lock() = fake.service();
  const auto answer = call("set_hotkey", {{"combo", "Ctrl+Alt+K"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["hotkeys"]["primary"]["combo"], "Ctrl+Alt+K");
  EXPECT_EQ(settings_snapshot(state).hotkeys.primary.combo, "Ctrl+Alt+K");
  EXPECT_TRUE(announced());
  EXPECT_EQ(fake.log(), std::vector<std::string>{"bind PushToTalk Ctrl+Alt+K"});
  const auto diagnostics = call("hotkey_diagnostics");
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(*diagnostics, (Json{{"ready", true}, {"accessibility_granted", true}, {"reason", nullptr}}));
}

// The hotkey thread holds its own hold threshold and double-tap lock: a settings patch that changes
// them hands the new values to it, as their own commands do, and one that leaves them sends nothing.
TEST_F(AppDeviceCommands, ASettingsPatchRetunesTheRunningHotkeyThread) {
  struct Case {
    const char* name;
    Json patch;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a new hold threshold", {{"hotkeys", {{"hold_threshold_ms", 300u}}}}, {"hold 300ms"}},
      {"the double-tap lock turned on", {{"hotkeys", {{"double_tap_lock", true}}}}, {"double-tap on"}},
      {"both", {{"hotkeys", {{"hold_threshold_ms", 40u}, {"double_tap_lock", true}}}}, {"hold 40ms", "double-tap on"}},
      {"the values already held", {{"hotkeys", {{"hold_threshold_ms", 120u}, {"double_tap_lock", false}}}}, {}},
      {"another section", {{"general", {{"backtrack", false}}}}, {}},
  };
  AppState& state = app_state(*shell_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    **state.settings.lock() = settings::default_settings();
    vorbellix::testing::FakeHotkeyThread fake;
    **state.windows.hotkeys.lock() = fake.service();
    const auto answer = call("update_settings", {{"patch", c.patch}});
    ASSERT_TRUE(answer) << answer.error();
    // Commands reach the thread in order: one sent by the patch stands before this one.
    ASSERT_TRUE(hotkey::manager::set_paused(*fake.service(), true));
    auto expected = c.sent;
    expected.push_back("paused on");
    EXPECT_EQ(fake.log_when(expected.size()), expected);
    **state.windows.hotkeys.lock() = nullptr;
  }
  // With no hotkey thread running the patch still lands in the settings.
  ASSERT_TRUE(call("update_settings", {{"patch", {{"hotkeys", {{"hold_threshold_ms", 200u}}}}}}));
  EXPECT_EQ(settings_snapshot(state).hotkeys.hold_threshold_ms, 200u);
}

TEST_F(AppDeviceCommands, DevicesComeFromTheDictationsAudioInput) {
  AppState& state = app_state(*shell_);
  EXPECT_EQ(call("list_input_devices").error(), "no input device is available");
  EXPECT_EQ(*call("input_device_choice"), Json(nullptr));
  auto input = std::make_shared<platform::headless::ScriptedAudioInput>();
  platform::headless::ScriptedDevice mic;
  mic.device = platform::AudioDevice{4, true, "alsa_input.usb", "USB Mic", platform::fourcc("usb ")};
  input->set_devices({mic});
  input->set_default(4);
  pipeline::Services changed = *state.services.get();
  changed.input = input;
  state.services.publish(std::move(changed));
  EXPECT_EQ(*call("list_input_devices"),
            Json::parse(R"([{"id":"coreaudio:alsa_input.usb","name":"USB Mic","is_default":true,"transport":"usb"}])"));
  EXPECT_EQ((*call("input_device_choice"))["reason"], "system_default");
  EXPECT_EQ(*call("check_permissions"), (Json{{"microphone", true}, {"accessibility", true}, {"input_monitoring", false}}));
  EXPECT_EQ(*call("notetaker_state"), (Json{{"active", nullptr},
                                            {"call", nullptr},
                                            {"calendar_access", "not_determined"},
                                            {"system_audio_supported", false}}));
}

// A page's shortcut control pauses the shortcuts while it listens, so a bound combination reaches
// it instead of firing; the pause the front-application watcher holds is not lifted by it.
TEST_F(AppDeviceCommands, ShortcutCapturePausesTheShortcutsWhileItListens) {
  AppState& state = app_state(*shell_);
  listen_for_shortcut_capture(*shell_);
  const auto capture = [&](Json payload) {
    const auto answer = call("event|emit", {{"event", std::string(kShortcutCaptureEvent)}, {"payload", std::move(payload)}});
    ASSERT_TRUE(answer) << answer.error();
  };
  capture({{"capturing", true}});  // no service yet: nothing to pause, nothing fails
  vorbellix::testing::FakeHotkeyThread fake;
  **state.windows.hotkeys.lock() = fake.service();
  capture({{"capturing", true}});
  EXPECT_EQ(fake.log_when(1), std::vector<std::string>{"paused on"});
  capture({{"capturing", false}});
  EXPECT_EQ(fake.log_when(2), (std::vector<std::string>{"paused on", "paused off"}));
  for (const Json& odd : {Json(nullptr), Json("yes"), Json{{"capturing", "true"}}, Json::object()}) capture(odd);
  state.front.suppressed_front.store(true);
  capture({{"capturing", true}});
  capture({{"capturing", false}});
  // Commands arrive in order: a resume sent by mistake would stand before this one.
  ASSERT_TRUE(hotkey::manager::set_hold_threshold(*fake.service(), std::chrono::milliseconds(1000)));
  EXPECT_EQ(fake.log_when(4), (std::vector<std::string>{"paused on", "paused off", "paused on", "hold 1000ms"}));
}

}  // namespace
}  // namespace vorbellix::app

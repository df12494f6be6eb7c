#include "app/hotkey_listener.hpp"

#include <gtest/gtest.h>

#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/log.hpp"

namespace vorbellix::app {
namespace {

using core::log::Level;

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
    std::optional<std::string> error_line;
  };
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
    StartService start = [&](std::chrono::milliseconds limit)
        -> std::expected<std::shared_ptr<hotkey::CommandSender>, std::string> {
      ++starts;
      EXPECT_EQ(limit, std::chrono::seconds(5));
      if (c.start_error) return std::unexpected(*c.start_error);
      return std::make_shared<hotkey::CommandSender>();
    };
    core::log::Capture cap;
    EXPECT_EQ(watch_accessibility(*shell, probe, start), c.result);
    auto& state = app_state(*shell);
    EXPECT_EQ(**state.tap_failure.lock(), c.failure);
    EXPECT_EQ(**state.hotkeys.lock() != nullptr, c.result);
    if (c.error_line) EXPECT_TRUE(cap.contains(Level::Error, *c.error_line));
    else EXPECT_TRUE(cap.records().empty());
    // A running service answers at once.
    if (c.result) {
      EXPECT_TRUE(watch_accessibility(*shell, probe, start));
      EXPECT_EQ(starts, 1);
    }
  }
}

}  // namespace
}  // namespace vorbellix::app

/*
 * Checks where the scratchpad panel ends up and which shell calls showing and hiding it make.
 * fit_geometry is tested on plain numbers; show and hide run on a headless shell whose call log is
 * compared in full, order included.
 */
#include "scratchpad/window.hpp"

#include <gtest/gtest.h>

#include "app/shell_fixture.hpp"
#include "core/main_loop.hpp"
#include "platform/plugins/panels.hpp"
#include "scratchpad/panel.hpp"

namespace vorbellix::scratchpad {
namespace {

// Sizes end between 320x220 and the screen, with the smallest size winning on a tiny screen. 80
// points stay in view: on a 1440 wide screen a 320 wide panel may go left to 80 - 320 = -240, and
// a panel far to the right stops at 1440 - 80 = 1360.
TEST(FitGeometry, KeepsThePanelUsableOnTheScreen) {
  struct Row {
    const char* name;
    settings::Geometry saved;
    double sw, sh;
    settings::Geometry want;
  };
  const Row rows[] = {
      {"older default size grows to the current one", {100, 50, 480, 380}, 1512, 982, {100, 50, 492, 412}},
      {"too small and off screen", {-600, 2000, 200, 100}, 1440, 900, {-240, 820, 320, 220}},
      {"wider than the screen shrinks to it", {0, 0, 3000, 400}, 1440, 900, {0, 0, 1440, 400}},
      {"never below the smallest size", {0, 0, 3000, 3000}, 200, 100, {0, 0, 320, 220}},
      {"off the right keeps 80 points on screen", {5000, 10, 500, 400}, 1440, 900, {1360, 10, 500, 400}},
      {"a tiny screen still has a range", {50, 50, 400, 300}, 60, 60, {0, 0, 320, 220}},
  };
  for (const auto& r : rows) EXPECT_EQ(fit_geometry(r.saved, r.sw, r.sh), r.want) << r.name;
}

class PanelOnShell : public ::testing::Test {
 protected:
  void SetUp() override {
    core::MainLoop::init();
    shell = testing::headless_shell(
        [](platform::ShellBuilder& b) { b.plugin(std::make_unique<platform::plugins::PanelPlugin>()); });
    shell->run({});
    shell->clear_calls();
  }
  std::shared_ptr<platform::headless::HeadlessShell> shell;
};

// The saved x is 1400. The retina screen is 3024 / 2 = 1512 points wide, so its limit of 1432
// leaves x alone; a width of 1000 cuts it to 920, and the 1360 without a monitor comes from a
// fallback width of 1440.
TEST_F(PanelOnShell, PlaceUsesTheScreenInPointsOrTheFallback) {
  struct Row {
    const char* name;
    std::optional<platform::WorkArea> monitor;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"retina screen", platform::WorkArea{3024, 1964, 2.0},
       {"show scratchpad", "set_size scratchpad 492x412", "set_position scratchpad 1400,50", "focus scratchpad"}},
      {"no monitor answer", std::nullopt,
       {"show scratchpad", "set_size scratchpad 492x412", "set_position scratchpad 1360,50", "focus scratchpad"}},
      {"small screen", platform::WorkArea{1000, 700, 1.0},
       {"show scratchpad", "set_size scratchpad 492x412", "set_position scratchpad 920,50", "focus scratchpad"}},
  };
  for (const auto& r : rows) {
    shell->set_primary_monitor(r.monitor);
    shell->clear_calls();
    show(*shell, settings::Geometry{1400, 50, 480, 380});
    EXPECT_EQ(shell->calls(), r.want) << r.name;
  }
  EXPECT_TRUE(is_visible(*shell));
}

// A plain window gets one hide; once the panel is installed, the panel is hidden first and the
// window after it.
TEST_F(PanelOnShell, HideUsesThePanelWhenThereIsOne) {
  hide(*shell);
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"hide scratchpad"}));
  ASSERT_TRUE(install_scratchpad_panel(*shell));
  shell->clear_calls();
  hide(*shell);
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"panel scratchpad hide", "hide scratchpad"}));
  EXPECT_FALSE(is_visible(*shell));
}

}  // namespace
}  // namespace vorbellix::scratchpad

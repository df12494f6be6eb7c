// The bar placement the dictation pipeline gets: the focused window of the front application
// picks the screen, the live theme the spot.
#include "app/internal/bar_placement.hpp"

#include <gtest/gtest.h>

#include "app/dictation_services.hpp"
#include "app/internal/insertion.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/main_loop.hpp"
#include "fakes/temp_home.hpp"
#include "hud/panel.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/plugins/panels.hpp"

namespace vorbellix::app {
namespace {

using platform::ScreenPoint;
using platform::ValueKind;

// The pointer stays at 10,10 on the first screen in each row, so a bar placed on the second screen
// can only have followed the window.
struct BarPlacement : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<platform::headless::HeadlessShell> shell;
  std::shared_ptr<platform::headless::FakeDesktop> desktop = platform::headless::FakeDesktop::make();

  void SetUp() override {
    core::MainLoop::init();
    shell = testing::headless_shell(
        [](platform::ShellBuilder& b) { b.plugin(std::make_unique<platform::plugins::PanelPlugin>()); });
    shell->run({});
    settings::Settings s;
    s.theme.hud_position = "bottom_left";
    // The state has to be managed before the next two steps, because they reach it through the
    // shell.
    manage_state(*shell, std::make_shared<AppState>(s));
    install_desktop(app_state(*shell), desktop->desktop());
    install_dictation_services(*shell, {});
    ASSERT_TRUE(hud::install_hud_panel(*shell));
    // Each screen is given as its full frame and then the area left for windows. The first loses
    // 25 points at the bottom, and the second begins at x 1440.
    shell->set_screens({{{0, 0, 1440, 900}, {0, 25, 1440, 875}}, {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}}});
    shell->set_mouse_location(ScreenPoint{10, 10});
    shell->clear_calls();
  }
};

TEST_F(BarPlacement, TheFocusedWindowsScreenWinsOverThePointers) {
  struct Row {
    const char* name;
    bool front;
    std::optional<std::pair<double, double>> window_origin;  // top-down, as the accessibility tree gives it
    std::string frame;
  };
  // The bar stands 24 points from the left edge and 18 from the bottom of the window area. On the
  // second screen 1440+24 and 0+18 give 1464,18; on the first 0+24 and 25+18 give 24,43.
  const Row rows[] = {
      {"focused window on the second screen", true, std::pair{1600.0, 300.0}, "1464,18 248x46"},
      {"focused window on the first screen", true, std::pair{100.0, 300.0}, "24,43 248x46"},
      {"focused window without geometry: the pointer's screen", true, std::nullopt, "24,43 248x46"},
      {"no front application: the pointer's screen", false, std::pair{1600.0, 300.0}, "24,43 248x46"},
  };
  for (const Row& r : rows) {
    desktop = platform::headless::FakeDesktop::make();
    auto& editor = desktop->add_app(7, "com.example.editor", "Editor");
    // Without these two pairs the editor is still in front, but its window cannot be matched to a
    // screen.
    if (r.window_origin) {
      editor.window->pairs["AXPosition"] = {ValueKind::Point, r.window_origin->first, r.window_origin->second};
      editor.window->pairs["AXSize"] = {ValueKind::Size, 600, 400};
    }
    // The window keeps its origin at x 1600, so this row shows that its geometry counts only while
    // its application is in front.
    if (!r.front) desktop->bring_to_front(std::nullopt);
    install_desktop(app_state(*shell), desktop->desktop());
    shell->clear_calls();
    const auto place = pipeline::services(pipeline::shared_state(*shell))->place_bar;
    ASSERT_TRUE(place) << r.name;
    place(*shell, pipeline::BarLook::Active);
    // The whole list is compared, so an extra or reordered window call fails the row too.
    EXPECT_EQ(shell->calls(), (std::vector<std::string>{"show hud", "panel hud set_frame " + r.frame,
                                                        "panel hud order_front_regardless"}))
        << r.name;
  }
}

}  // namespace
}  // namespace vorbellix::app

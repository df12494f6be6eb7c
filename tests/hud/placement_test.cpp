/*
 * Checks where the dictation bar goes and what the desktop shell is told to do about it. The pure
 * parts come first: a bar rectangle from look, theme and visible area, a window's position or size
 * read from an accessibility element, and the choice of a screen. The shell tests then run these
 * together on a headless shell that records its calls as text, so both the numbers and the order
 * of calls can be compared. Coordinates grow upwards, and a rectangle's y is its bottom edge.
 */
#include "hud/placement.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/shell_fixture.hpp"
#include "core/main_loop.hpp"
#include "hud/panel.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/plugins/panels.hpp"

namespace vorbellix::hud {
namespace {

using platform::Screen;
using platform::ScreenPoint;
using platform::ScreenRect;

// Leaving out x or y leaves that half of the stored spot empty, which the rows with only one of
// them depend on.
settings::Theme theme(std::string position, std::optional<double> x = {}, std::optional<double> y = {}) {
  settings::Theme t;
  t.hud_position = std::move(position);
  t.hud_x = x;
  t.hud_y = y;
  return t;
}

TEST(PlaceBar, SizesByLookAndPlacesBySpotOrSide) {
  // The bar keeps 24 from the sides and 18 from the bottom of this area: left is 0 + 24, right is
  // 1440 - 24 - 248 = 1168, y is 25 + 18 = 43. Centred, the plain look starts at (1440 - 48) / 2 =
  // 696.
  const ScreenRect visible{0, 25, 1440, 875};
  struct Row {
    const char* name;
    int look;
    settings::Theme theme;
    ScreenRect want;
  };
  // A stored x is the bar's centre and a stored y its bottom edge, so 700 gives 700 - 48 / 2 = 676
  // in the plain look and 700 - 400 / 2 = 500 in the card look. Spots outside are clamped: 5000
  // ends at 1440 - 248 = 1192, and 2000 ends at 25 + 875 - 320 = 580.
  const Row rows[] = {
      {"left side", 1, theme("bottom_left"), {24, 43, 248, 46}},
      {"right side", 1, theme("bottom_right"), {1168, 43, 248, 46}},
      {"centre by default", 0, theme("bottom_center"), {696, 43, 48, 14}},
      {"unknown position centres", 4, theme("top"), {642, 43, 156, 34}},
      {"stored spot keeps its centre, plain look", 0, theme("bottom_left", 700, 100), {676, 100, 48, 14}},
      {"stored spot keeps its centre, card look", 5, theme("bottom_left", 700, 100), {500, 100, 400, 66}},
      {"only x stored uses the side", 1, theme("bottom_left", 700, std::nullopt), {24, 43, 248, 46}},
      {"only y stored uses the side", 1, theme("bottom_left", std::nullopt, 100), {24, 43, 248, 46}},
      {"spot off the screen is pulled back", 1, theme("bottom_left", 5000, -50), {1192, 25, 248, 46}},
      {"spot above the screen is pulled down", 3, theme("bottom_left", -10, 2000), {0, 580, 320, 320}},
      {"look past the table is the plain one", 9, theme("bottom_center"), {696, 43, 48, 14}},
  };
  for (const auto& r : rows) EXPECT_EQ(place_bar(visible, r.look, r.theme), r.want) << r.name;
}

TEST(PlaceBar, ScreenSmallerThanTheBarKeepsItsLeftAndBottomEdge) {
  // The largest x that fits would be 10 + 100 - 320 = -210, below the smallest, 10. The lower
  // bound has to win here; std::clamp has no defined result for bounds in that order.
  EXPECT_EQ(place_bar({10, 20, 100, 30}, 3, theme("bottom_right")), (ScreenRect{10, 20, 320, 320}));
}

// Each entry is the full frame, then the visible area. The two frames meet at x = 1440, which the
// edge cases below use.
const std::vector<Screen> kTwoScreens{
    {{0, 0, 1440, 900}, {0, 25, 1440, 875}},
    {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}},
};

TEST(AxPointOrSize, ReadsTheAttributeOfTheAskedKind) {
  platform::headless::FakeElement window("AXWindow");
  window.pairs["AXPosition"] = {platform::ValueKind::Point, 120, 80};
  window.pairs["AXSize"] = {platform::ValueKind::Size, 640, 480};
  window.pairs["AXBroken"] = {platform::ValueKind::Size, 1, 1};
  // The stored pair has the kind that is asked for, so an empty answer can only come from the
  // failing read.
  window.failing.insert("AXBroken");
  using Pair = std::optional<std::pair<double, double>>;
  struct Row {
    const char* name;
    const char* attribute;
    platform::ValueKind kind;
    Pair want;
  };
  const Row rows[] = {
      {"a point", "AXPosition", platform::ValueKind::Point, std::pair{120.0, 80.0}},
      {"a size", "AXSize", platform::ValueKind::Size, std::pair{640.0, 480.0}},
      {"a point asked as a size", "AXPosition", platform::ValueKind::Size, std::nullopt},
      {"a size asked as a point", "AXSize", platform::ValueKind::Point, std::nullopt},
      {"an attribute the element lacks", "AXFrame", platform::ValueKind::Point, std::nullopt},
      {"a read that fails", "AXBroken", platform::ValueKind::Size, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ax_point_or_size(window, r.attribute, r.kind), r.want) << r.name;
}

// A frame owns its left and bottom edges but not its right and top ones. So x = 1440 belongs to
// the second screen alone, and y = 900 is already outside the first.
TEST(ScreenContainingPoint, HalfOpenFrames) {
  struct Row {
    const char* name;
    ScreenPoint point;
    std::optional<std::size_t> want;
  };
  const Row rows[] = {
      {"inside the first", {100, 100}, 0},
      {"bottom-left corner belongs", {0, 0}, 0},
      {"right edge belongs to the next", {1440, 10}, 1},
      {"top edge belongs to none", {100, 900}, std::nullopt},
      {"left of everything", {-1, 10}, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto s = screen_containing_point(kTwoScreens, r.point);
    if (!r.want) {
      EXPECT_FALSE(s) << r.name;
      continue;
    }
    ASSERT_TRUE(s) << r.name;
    EXPECT_EQ(*s, kTwoScreens[*r.want]) << r.name;
  }
}

TEST(ChooseScreen, FocusedWindowThenPointerThenFirst) {
  struct Row {
    const char* name;
    std::vector<Screen> screens;
    std::optional<ScreenPoint> focused;
    std::optional<ScreenPoint> mouse;
    std::optional<std::size_t> want;  // none: "no screen available"
  };
  // A focused point that lies on no screen counts as no point at all: the mouse decides next, and
  // the first screen is the last resort. Only an empty list is an error.
  const Row rows[] = {
      {"focused window on the second display wins over the mouse", kTwoScreens, ScreenPoint{2000, 500}, ScreenPoint{10, 10}, 1},
      {"focused centre off every screen leaves it to the mouse", kTwoScreens, ScreenPoint{-500, 500}, ScreenPoint{2000, 10}, 1},
      {"no focused window: the mouse", kTwoScreens, std::nullopt, ScreenPoint{2000, 10}, 1},
      {"neither found: the first", kTwoScreens, std::nullopt, ScreenPoint{-5, -5}, 0},
      {"no screens", {}, ScreenPoint{1, 1}, ScreenPoint{1, 1}, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto s = choose_screen(r.screens, r.focused, r.mouse);
    if (!r.want) {
      ASSERT_FALSE(s) << r.name;
      EXPECT_EQ(s.error(), "no screen available") << r.name;
      continue;
    }
    ASSERT_TRUE(s) << r.name;
    EXPECT_EQ(*s, r.screens[*r.want]) << r.name;
  }
}

class BarOnShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // This makes the test's thread the main thread, which moving the bar requires.
    core::MainLoop::init();
    shell = testing::headless_shell(
        [](platform::ShellBuilder& b) { b.plugin(std::make_unique<platform::plugins::PanelPlugin>()); });
    shell->run({});
  }
  void install() {
    ASSERT_TRUE(install_hud_panel(*shell));
    // Installing makes calls of its own; dropping them lets the tests compare the whole list.
    shell->clear_calls();
  }
  std::shared_ptr<platform::headless::HeadlessShell> shell;
};

TEST_F(BarOnShell, PositionShowsPlacesAndBringsTheBarForward) {
  install();
  shell->set_screens(kTwoScreens);
  shell->set_mouse_location(ScreenPoint{10, 10});
  // The mouse is on the first screen and the focused window on the second, so the frame shows
  // which one won: x is 1440 + 24 = 1464 and y is 0 + 18. The finder answers only when it is
  // handed both screens.
  position_hud(*shell, 1, theme("bottom_left"), [](std::span<const Screen> screens) {
    return screens.size() == 2 ? std::optional<ScreenPoint>(ScreenPoint{2000, 500}) : std::nullopt;
  });
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"show hud", "panel hud set_frame 1464,18 248x46",
                                                      "panel hud order_front_regardless"}));
}

TEST_F(BarOnShell, PositionWithoutScreensStillBringsTheBarForward) {
  install();
  shell->set_screens({});
  position_hud(*shell, 0, theme("bottom_center"), {});
  // With no screen to choose there is no frame to set, yet the bar must still come to the front.
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"show hud", "panel hud order_front_regardless"}));
}

TEST_F(BarOnShell, PositionWithoutPanelOnlyShowsTheWindow) {
  position_hud(*shell, 1, theme("bottom_left"), {});
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"show hud"}));
}

TEST_F(BarOnShell, MoveShiftsThePanelAndKeepsTheSpotUnsaved) {
  install();
  auto panel = platform::plugins::panel_by_label(*shell, "hud");
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->set_frame({100, 200, 248, 46}));
  core::Guarded<settings::Settings> live{"settings"};
  // A positive second argument moves the bar down, so y goes from 200 to 190. The stored x is the
  // new centre, 110 + 248 / 2 = 234, the form that place_bar turns back into a left edge of 110.
  ASSERT_TRUE(move_hud(*shell, 10, 10, live));
  EXPECT_EQ(*panel->frame(), (ScreenRect{110, 190, 248, 46}));
  const auto held = live.lock();
  EXPECT_EQ((*held)->theme.hud_x, 234.0);
  EXPECT_EQ((*held)->theme.hud_y, 190.0);
}

TEST_F(BarOnShell, MoveRefusesWithoutPanelOrOffTheMainThread) {
  core::Guarded<settings::Settings> live{"settings"};
  EXPECT_EQ(move_hud(*shell, 1, 1, live).error(), "the dictation bar is not available");
  install();
  std::optional<core::Result<void, std::string>> off;
  // The join comes before the result is read, so the two threads never touch it at once. The panel
  // is installed by now, which leaves the wrong thread as the only ground for refusal.
  std::thread([&] { off = move_hud(*shell, 1, 1, live); }).join();
  ASSERT_TRUE(off && !*off);
  EXPECT_EQ(off->error(), "the dictation bar is not available");
  EXPECT_FALSE((*live.lock())->theme.hud_x);
}

}  // namespace
}  // namespace vorbellix::hud

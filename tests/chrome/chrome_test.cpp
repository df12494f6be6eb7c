/*
 * Checks how the main window is fitted to the screen's work area and which material it gets, on a
 * headless shell that records calls and can be told to fail an operation. Each case runs a fresh
 * shell, prepares its monitors or failures, starts a log capture and then makes the one call under
 * test. The lines compared are therefore those logged during that call.
 */
#include "chrome/chrome.hpp"

#include <gtest/gtest.h>

#include "app/shell_fixture.hpp"
#include "core/log.hpp"

namespace vorbellix::chrome {
namespace {

using platform::WorkArea;

TEST(FitMainWindow, WorkAreas) {
  struct Row {
    const char* name;
    WorkArea area;
    std::optional<std::string> line;  // nothing: the window keeps its size
  };
  // Areas are in pixels and are divided by the scale first: 2560×1600 at 2.0 is 1280×800. The
  // window then gets 20 less each way, 1260×780, but no less than 720×560, and a height of at most
  // 840: 867.33 less 20 still gives 840.
  const Row rows[] = {
      {"a large screen", {2880, 1750, 2.0}, std::nullopt},
      {"just large enough", {1364, 860, 1.0}, std::nullopt},
      {"one point too narrow", {1363, 860, 1.0}, "main window fitted to a 1363×860 work area: 1343×840"},
      {"a 13-inch laptop", {2560, 1600, 2.0}, "main window fitted to a 1280×800 work area: 1260×780"},
      {"a small screen", {1024, 640, 1.0}, "main window fitted to a 1024×640 work area: 1004×620"},
      {"smaller than the minimum", {700, 500, 1.0}, "main window fitted to a 700×500 work area: 720×560"},
      {"wide but short", {1000, 500, 1.0}, "main window fitted to a 1000×500 work area: 980×560"},
      {"a fractional scale", {1600, 1000, 1.25}, "main window fitted to a 1280×800 work area: 1260×780"},
      {"a work area that is not whole", {2001, 1301, 1.5}, "main window fitted to a 1334×867.3333333333334 work area: 1314×840"},
  };
  for (const auto& r : rows) {
    auto shell = testing::headless_shell();
    shell->run({});
    shell->set_current_monitor("main", r.area);
    // run() and the monitor setup come first, so after clearing, the list holds just the calls
    // fit_main_window makes.
    shell->clear_calls();
    core::log::Capture logs;
    fit_main_window(*shell);
    const auto lines = logs.of(kLogTarget);
    if (!r.line) {
      EXPECT_TRUE(lines.empty()) << r.name;
      // A window that already fits is not even centred again.
      EXPECT_TRUE(shell->calls().empty()) << r.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << r.name;
    EXPECT_EQ(lines[0].message, *r.line) << r.name;
    EXPECT_EQ(lines[0].level, core::log::Level::Info) << r.name;
    // The expected call takes its numbers from the same calculation the window uses, while the
    // sizes themselves are pinned by the log text in the row.
    const auto fit = fit_to_work_area(r.area.width / r.area.scale, r.area.height / r.area.scale);
    ASSERT_TRUE(fit) << r.name;
    EXPECT_EQ(shell->calls(), (std::vector<std::string>{fmt::format("set_size main {}x{}", fit->width, fit->height),
                                                         "center main"}))
        << r.name;
  }
}

TEST(FitMainWindow, MonitorQueries) {
  struct Row {
    const char* name;
    // Nothing here without an error means the query worked but found no screen; with an error it
    // failed. Both lead to the primary.
    std::optional<WorkArea> current;
    std::optional<std::string> current_error;
    std::optional<WorkArea> primary;
    std::optional<std::string> primary_error;
    std::optional<std::string> line;
  };
  // The two areas tell which screen was used: small leads to a resize and a line, while large,
  // 1440×875 after scaling, would log nothing.
  const WorkArea small{1024, 640, 1.0}, large{2880, 1750, 2.0};
  const Row rows[] = {
      {"the window's own screen counts, not the primary", small, {}, large, {}, "main window fitted to a 1024×640 work area: 1004×620"},
      {"no current screen: the primary", std::nullopt, {}, small, {}, "main window fitted to a 1024×640 work area: 1004×620"},
      {"a failing current query: the primary", std::nullopt, "gone", small, {}, "main window fitted to a 1024×640 work area: 1004×620"},
      {"no screen at all", std::nullopt, {}, std::nullopt, {}, std::nullopt},
      {"both queries fail", std::nullopt, "gone", std::nullopt, "gone too", std::nullopt},
  };
  for (const auto& r : rows) {
    auto shell = testing::headless_shell();
    shell->run({});
    shell->set_current_monitor("main", r.current, r.current_error);
    shell->set_primary_monitor(r.primary, r.primary_error);
    core::log::Capture logs;
    fit_main_window(*shell);
    const auto lines = logs.of(kLogTarget);
    if (r.line) {
      ASSERT_EQ(lines.size(), 1u) << r.name;
      EXPECT_EQ(lines[0].message, *r.line) << r.name;
    } else {
      // Having no screen to measure is passed over in silence, even when both queries fail.
      EXPECT_TRUE(lines.empty()) << r.name;
    }
  }
}

TEST(FitMainWindow, FailingResizeAndCentringAreIgnored) {
  auto shell = testing::headless_shell();
  shell->run({});
  shell->set_current_monitor("main", WorkArea{1024, 640, 1.0});
  shell->fail_operation("set_size", "refused");
  shell->fail_operation("center", "refused");
  shell->clear_calls();
  fit_main_window(*shell);
  // The shell records a call even when it is set to fail, so this shows that centring is still
  // tried after the resize was refused.
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"set_size main 1004x620", "center main"}));
}

TEST(MainMaterial, GlassElseSidebar) {
  struct Row {
    const char* name;
    // Each pair is an operation and its error text; for materials the operation name carries the
    // material after a colon, so one can fail while the other works.
    std::vector<std::pair<std::string, std::string>> failing;
    std::optional<std::string> material;
    std::vector<std::pair<core::log::Level, std::string>> lines;
  };
  // Losing the glass is logged as information because the sidebar can take its place; losing the
  // sidebar too is a warning and leaves the window with no material.
  const Row rows[] = {
      {"glass", {}, "liquid-glass", {}},
      {"no glass", {{"apply_material:liquid-glass", "too old"}}, "sidebar",
       {{core::log::Level::Info, "no Liquid Glass here (too old); using the sidebar material"}}},
      {"neither", {{"apply_material:liquid-glass", "too old"}, {"apply_material:sidebar", "no view"}}, std::nullopt,
       {{core::log::Level::Info, "no Liquid Glass here (too old); using the sidebar material"},
        {core::log::Level::Warn, "the sidebar material could not be applied: no view"}}},
  };
  for (const auto& r : rows) {
    auto shell = testing::headless_shell();
    shell->run({});
    for (const auto& [op, err] : r.failing) shell->fail_operation(op, err);
    core::log::Capture logs;
    apply_main_material(*shell);
    EXPECT_EQ(shell->window("main")->material, r.material) << r.name;
    std::vector<std::pair<core::log::Level, std::string>> got;
    for (const auto& l : logs.of(kLogTarget)) got.emplace_back(l.level, l.message);
    // The whole list is compared, levels and order included, so the glass row also demands that
    // success logs nothing.
    EXPECT_EQ(got, r.lines) << r.name;
  }
}

}  // namespace
}  // namespace vorbellix::chrome

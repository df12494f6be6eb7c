/*
 * Checks how the app's windows, panels and menu bar item are brought up, and what happens when a
 * piece fails. The headless shell records each operation as a line of text, so the tests can
 * compare the exact sequence and make chosen operations fail. A state must be registered before
 * install_window_chrome runs, as its settings decide some of the steps. Showing the bar is posted
 * to the main loop, so it appears only once the posted work has been run.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "app/internal/setup.hpp"
#include "app/run_events.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "fakes/launched_profile.hpp"
#include "fakes/temp_home.hpp"
#include "platform/plugins/panels.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {
namespace {

using Level = core::log::Level;

// The edit is applied to the context before the shell's configuration is derived from it, so a
// test can remove a window as if it had never been declared. A shell that cannot be built throws,
// which fails the test at once instead of leaving it with nothing to use.
std::shared_ptr<platform::headless::HeadlessShell> shell_with(const std::function<void(assets::AppContext&)>& edit = {}) {
  platform::headless::HeadlessShellBuilder builder;
  builder.plugin(std::make_unique<platform::plugins::PanelPlugin>());
  auto ctx = testing::real_context();
  if (edit) edit(ctx);
  auto shell = builder.build_headless(assets::shell_config(ctx));
  if (!shell) throw std::runtime_error(shell.error().message());
  (*shell)->run({});
  return *shell;
}

// Copies labels and class names while the registry's guard is held, so the result can be used
// after the lock is released.
std::map<std::string, std::string> panels_of(platform::Shell& shell) {
  std::map<std::string, std::string> out;
  auto reg = shell.plugin<platform::plugins::PanelPlugin>()->registry().lock();
  for (const auto& [label, panel] : **reg) out[label] = std::string(panel->class_name());
  return out;
}

// Keeps only records whose target starts with the app's own prefix, so that messages from
// elsewhere cannot upset the exact comparisons.
std::vector<std::pair<Level, std::string>> lines(const core::log::Capture& logs) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& r : logs.records())
    if (r.target.starts_with("vorbellix_lib")) out.emplace_back(r.level, r.message);
  return out;
}

// Runs what was posted to the main thread until nothing is left.
void run_posted_work() {
  while (g_main_context_pending(g_main_context_default())) core::MainLoop::init().iterate(false);
}

struct WindowChrome : ::testing::Test {
  testing::TempHome home;
  testing::LaunchedProfile launched;
  // The main loop is process-wide and another test of this program may have made it already: every
  // test here has one, so the bar is always posted to it, whatever ran before.
  void SetUp() override {
    core::MainLoop::init();
    run_posted_work();
  }
  // Leaves the shared loop empty for the next test. The fixture's temporary home still exists at
  // this point, though the test body's locals are gone.
  void TearDown() override {
    run_posted_work();
  }
};

TEST_F(WindowChrome, EveryStepInItsOrder) {
  auto shell = shell_with();
  settings::Settings s;
  // Both settings leave a trace in the recorded calls: the hidden dock icon gives the accessory
  // policy, and hiding from screen sharing gives content protection of true on each of the three
  // windows.
  s.general.show_in_dock = false;
  s.privacy.hide_from_screen_share = true;
  manage_state(*shell, std::make_shared<AppState>(s, launched.runtime()));
  **app_state(*shell).windows.app_handle.lock() = shell.get();
  // Installed before the chrome, since the change announced during set-up has to reach the shell
  // to be counted below.
  app_state(*shell).settings_hub.install(
      {.record = {}, .emit = [&](std::string_view e, const core::json::Json& p) { shell->emit(e, p); }});
  shell->set_current_monitor("main", platform::WorkArea{1280, 800, 1.0});
  // Cleared after the monitor is set, so the list compared below holds only what the chrome does.
  shell->clear_calls();
  core::log::Capture logs;
  install_window_chrome(*shell);

  // The comparison covers order as well as content. The main window is resized before it is
  // centred, because centring the old size would leave the new one off the middle. Here a 1280 by
  // 800 work area gives 1260 by 780, 20 less each way.
  EXPECT_EQ(shell->calls(),
            (std::vector<std::string>{"material main liquid-glass", "set_size main 1260x780", "center main",
                                      "activation_policy accessory", "content_protection main true",
                                      "content_protection hud true", "content_protection scratchpad true",
                                      "make_panel hud HudPanel", "make_panel scratchpad ScratchpadPanel",
                                      "install_tray main"}));
  EXPECT_EQ(lines(logs), (std::vector<std::pair<Level, std::string>>{
                             {Level::Info, "main window fitted to a 1280×800 work area: 1260×780"},
                             {Level::Info, "HUD installed as a non-activating panel"},
                             {Level::Info, "scratchpad installed as a floating panel"},
                             {Level::Info, "menu bar item installed"}}));
  EXPECT_EQ(panels_of(*shell), (std::map<std::string, std::string>{{"hud", "HudPanel"}, {"scratchpad", "ScratchpadPanel"}}));
  const auto events = shell->events();
  // Set-up publishes the settings once; the file checked below is the saved half of the same step.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "settings://changed");
  EXPECT_TRUE(std::filesystem::exists(home.app_dir() / "settings.json"));

  const auto tray = shell->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Vorbellix");
  EXPECT_TRUE(tray->icon_as_template);
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon_png.size(), 3711u);
  // A PNG file begins with one non-text byte followed by these three letters, hence the offset of
  // 1.
  EXPECT_EQ(tray->icon_png.substr(1, 3), "PNG");

  shell->clear_calls();
  // The bar's showing is missing from the sequence above because it was only posted; it happens
  // when the loop runs here.
  run_posted_work();
  EXPECT_EQ(shell->calls(), std::vector<std::string>{"show hud"}) << "the bar is shown on the main thread";
}

TEST_F(WindowChrome, TheMenuBarIcon) {
  auto shell = shell_with();
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}, launched.runtime()));
  install_window_chrome(*shell);
  shell->run(on_run_event);  // the run-event handler, for the quit item
  // Copies the item, so its callbacks are called on this copy and not looked up again for each
  // click.
  const auto tray = *shell->tray();
  // Hidden first, so the two clicks can be told apart: the single one must leave the window hidden
  // and the double one must show and focus it.
  ASSERT_TRUE(shell->hide("main"));
  tray.on_icon(*shell, platform::TrayItem::IconEvent::Click);
  EXPECT_FALSE(shell->window("main")->visible) << "a single click only opens the menu";
  tray.on_icon(*shell, platform::TrayItem::IconEvent::DoubleClick);
  EXPECT_TRUE(shell->window("main")->visible);
  EXPECT_TRUE(shell->window("main")->focused);
  // This flag belongs neither to the shell nor to the state, so an earlier test may have left it
  // set; it is cleared before quitting.
  exit_held_once() = false;
  tray.on_menu(*shell, "quit");
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(WindowChrome, AMissingHudIsLoggedAndTheRestStillComesUp) {
  auto shell = shell_with([](assets::AppContext& ctx) {
    std::erase_if(ctx.config.windows, [](const auto& w) { return w.label == "hud"; });
  });
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}, launched.runtime()));
  core::log::Capture logs;
  install_window_chrome(*shell);
  EXPECT_TRUE(logs.contains(Level::Error, "HUD unavailable: no window labelled hud"));
  // The scratchpad still becomes a panel, so the missing window costs only its own step.
  EXPECT_EQ(panels_of(*shell), (std::map<std::string, std::string>{{"scratchpad", "ScratchpadPanel"}}));
  EXPECT_TRUE(shell->tray());
}

TEST_F(WindowChrome, FailuresOfEachPieceAreLoggedAndSetUpGoesOn) {
  // Without a main window the fitting step logs nothing, which is why the expected lines start
  // with the activation policy.
  auto shell = shell_with([](assets::AppContext& ctx) {
    std::erase_if(ctx.config.windows, [](const auto& w) { return w.label == "main"; });
  });
  manage_state(*shell, std::make_shared<AppState>(settings::Settings{}, launched.runtime()));
  // A bare operation name fails for every window, so both panels are refused. The name with a
  // label, as in "content_protection:hud", fails for that window alone, and the scratchpad gives
  // no such warning.
  shell->fail_operation("make_panel", "the window has no native view");
  shell->fail_operation("install_tray", "no status notifier");
  shell->fail_operation("activation_policy", "refused");
  shell->fail_operation("content_protection:hud", "not here");
  shell->clear_calls();
  core::log::Capture logs;
  install_window_chrome(*shell);
  // A refused policy or protection is a warning, since the window still works; a missing panel or
  // menu bar item is an error. The order shows that each step ran after the one before it had
  // failed.
  EXPECT_EQ(lines(logs), (std::vector<std::pair<Level, std::string>>{
                             {Level::Warn, "could not set the activation policy: refused"},
                             {Level::Warn, "window hud: content protection not set: not here"},
                             {Level::Error, "HUD unavailable: could not turn the HUD into a panel: the window has no native view"},
                             {Level::Error, "scratchpad unavailable: could not turn the scratchpad into a panel: the window has no native view"},
                             {Level::Error, "menu bar item unavailable: no status notifier"}}));
  EXPECT_TRUE(panels_of(*shell).empty());
  EXPECT_FALSE(shell->tray());
}

TEST_F(WindowChrome, SetUpRegistersTheStateOnceAndKeepsTheHandle) {
  auto shell = shell_with();
  setup_app(*shell, launched.runtime());
  AppState* first = &app_state(*shell);
  EXPECT_EQ(**first->windows.app_handle.lock(), shell.get());
  // A second set-up must leave the first state in place, as the address taken above would
  // otherwise no longer match.
  setup_app(*shell, launched.runtime());
  EXPECT_EQ(&app_state(*shell), first);
}

// What each window's page costs at idle: the scratchpad's loads when it is first opened (the HUD must
// show the moment dictation starts), and only the main window plays recordings.
TEST_F(WindowChrome, OnlyTheScratchpadWaitsToLoadAndOnlyMainPlaysRecordings) {
  const auto config = assets::shell_config(testing::real_context());
  // Each pair holds whether the page waits to load until shown, then whether it plays recordings.
  // Comparing whole maps also catches a window added or removed.
  std::map<std::string, std::pair<bool, bool>> got;
  for (const auto& w : config.windows) got[w.label] = {w.load_when_shown, w.plays_recordings};
  const std::map<std::string, std::pair<bool, bool>> want{
      {"main", {false, true}}, {"hud", {false, false}}, {"scratchpad", {true, false}}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorbellix::app

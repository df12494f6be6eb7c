#pragma once
// The hotkey listener as the set-up step and the permission watcher start it: the service handle
// in AppState, the last reason why the listener is not running, the start on the main thread with
// the configured shortcuts bound, and the shortcut actions' way into the application.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hotkey/action.hpp"
#include "hotkey/manager.hpp"
#include "hotkey/service.hpp"
#include "permissions/probe.hpp"
#include "permissions/watch.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::app {

struct AppState;

inline constexpr std::string_view kNoAccessText =
    "The desktop's accessibility bus does not answer, so Vorbellix can neither watch its shortcuts nor reach the "
    "text of other applications. Turn on assistive technologies in Settings → Accessibility, then log out and in "
    "again.";

using StartService =
    std::function<std::expected<std::shared_ptr<hotkey::HotkeyService>, std::string>(std::chrono::milliseconds limit)>;

// The shortcut actions' way into the application: the dictation worker's jobs and AppState's
// pipeline state, armed press and hands-free flag.
class AppActionSink final : public hotkey::ActionSink {
 public:
  explicit AppActionSink(platform::Shell& app) : app_(&app) {}
  bool pipeline_idle() override;
  bool is_armed() override;
  void set_hands_free(bool on) override;
  void post(hotkey::WorkerJob job) override;
  void run_one_shot(const hotkey::HotkeyAction& action) override;

 private:
  platform::Shell* app_;
};

// The service over the X11 keyboard tap, with the hold threshold of the settings.
[[nodiscard]] std::expected<std::shared_ptr<hotkey::HotkeyService>, std::string> start_x11_service(platform::Shell& app,
                                                                                    std::chrono::milliseconds limit);

// The shortcuts the settings bind at start, in binding order: the two dictation bindings, the
// named shortcuts (Mark only while a meeting runs, so not here), then the snippets' and the
// transforms' own shortcuts.
std::vector<std::pair<hotkey::HotkeyAction, std::string>> configured_shortcuts(const settings::Settings& s);

// Sends the double-tap setting (the hold threshold went with the start), then binds every
// configured shortcut; a snippet's or transform's blank shortcut is skipped, a blank named one asks
// the hotkey thread to remove that action's binding. A shortcut that does not bind is logged and
// the rest still bind; the answer is the reason the first refused dictation or named shortcut
// leaves ("Accessibility is granted, but {} could not be bound: {}"), none when all bound.
std::optional<std::string> bind_configured_shortcuts(const hotkey::HotkeyService& service, const settings::Settings& s,
                                                     std::chrono::milliseconds limit = hotkey::manager::kAnswerLimit);

// After the whole settings tree was replaced (a settings file imported): the running service takes
// the new tree's hold threshold and shortcuts as a start would bind them, the snippets' and
// transforms' shortcuts that the new tree no longer names are removed, and `tap_failure` tells the
// first refused one. Without a running service nothing happens: a start binds the running tree.
void bind_replaced_tree(AppState& state, const settings::Settings& before, const settings::Settings& after,
                        std::chrono::milliseconds limit = hotkey::manager::kAnswerLimit);

// True at once when the service runs. Otherwise, when the process is trusted, starts the service
// (waiting at most 5 s; the X11 service when `start` is empty), binds the configured shortcuts and
// stores its handle: true when it came up (with the first refused shortcut's reason in
// `tap_failure`, or none); false, with the reason in `tap_failure`, when it did not or when the
// process is not trusted. A start failure is logged once, not again on every retry.
bool watch_accessibility(platform::Shell& app, permissions::PermissionProbe& probe, const StartService& start = {});

// The listener over AppState for the permission watcher.
class StateHotkeyListener final : public permissions::HotkeyListener {
 public:
  StateHotkeyListener(platform::Shell& app, std::shared_ptr<permissions::PermissionProbe> probe,
                      StartService start = {});
  // False once the state is gone with its shell.
  bool in_service() override;
  bool start() override;

 private:
  platform::Shell* app_;
  std::weak_ptr<AppState> state_;
  std::shared_ptr<permissions::PermissionProbe> probe_;
  StartService start_;
};

// Runs the job on the main thread: at once when already there, else posted to the loop.
void post_to_main(std::function<void()> job);

}  // namespace vorbellix::app

#pragma once
// The settings commands: reading the whole tree, merging a patch into it, resetting a section,
// the one-field setters (some of which change the system first), and the bar and sound-preview
// commands that sit beside them. Every change is made under the settings lock, which is released
// before the settings-change hub runs and before any call into the system, the bar or the menu.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/guarded.hpp"
#include "core/clock.hpp"
#include "core/json_fwd.hpp"
#include "core/threads.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/state.hpp"
#include "settings/running.hpp"
#include "settings/settings.hpp"

namespace vorbellix::commands::settings_commands {

using BarTiming = core::Guarded<std::optional<std::chrono::steady_clock::time_point>>;

// What the commands reach; the application builds it from its state for each call.
struct Services {
  platform::Shell& app;
  settings::RunningSettings running;
  // Set when a dictation starts; taken by the first `bar_shown` after it.
  BarTiming& bar_requested_at;
  core::Guarded<pipeline::PipelineState>& pipeline;
  // Up while the bar shows a notice card.
  const std::atomic<bool>& card_open;
  std::function<void(pipeline::BarLook look)> refresh_bar;
  // Rebuilds the menu-bar menu (in the interface language).
  std::function<void()> refresh_tray;
  // The Dock icon and the exclusion from screen sharing; failures are logged by the services.
  std::function<void(bool show_in_dock)> set_activation_policy;
  std::function<void(bool hidden)> set_content_protection;
  // Dark or light look of the main window.
  std::function<void(bool dark)> set_window_appearance;
  // Plays one cue ("start", "stop") of a theme at a volume of 0 to 1; false when the cue has no
  // player.
  std::function<bool(std::string_view theme, std::string_view cue, float volume)> play_cue;
  // Where a preview plays out; quit stops and joins it.
  core::threads::Workers& workers;
  // The clock of the run; the bar's drawing delay is measured on it.
  const core::Clock& clock;
  // Hands a new hold threshold or double-tap lock to the running hotkey thread, as their own
  // commands do; none for a value the change left as it was.
  std::function<void(std::optional<std::chrono::milliseconds> hold_threshold, std::optional<bool> double_tap_lock)>
      retune_hotkeys = {};
};

// Where both are objects, each member of the patch is merged into the member of the same key
// (added when absent); anywhere else the patch replaces the target whole. Nothing is removed.
void json_merge_objects(core::json::Json& target, const core::json::Json& patch);

// The settings with a patch built from the held settings under the settings lock merged in,
// published, so that a change sees the latest value (an account list that another command may have
// changed meanwhile); the held settings stay as they were on any failure ("settings lock poisoned",
// "could not read settings: {}", "invalid settings: {}").
[[nodiscard]] std::expected<settings::Settings, std::string> update_settings_from(
    const settings::RunningSettings& running, const std::function<core::json::Json(const settings::Settings&)>& patch_of);

// The settings tree as the commands answer it (the same JSON as `get_settings`).
[[nodiscard]] PageAnswer respond_with_settings(const settings::Settings& s);

// The sound theme names a preview can play; any other name plays "hush".
std::string_view theme_name(std::string_view theme);

using Body = PageAnswer (*)(Services&, const core::json::Json& args);

// The command of that name, or nullptr.
Body find(std::string_view name);

// Binds every settings command; `services` builds the services for one call, or answers the
// missing-state error naming the command.
using ServicesFactory = std::function<std::expected<Services, std::string>(platform::Shell&, std::string_view command)>;
void register_settings_commands(Dispatcher& dispatcher, ServicesFactory services);

// `set_hide_from_screen_share`'s body: the system first, then the stored value; the new settings.
[[nodiscard]] std::expected<settings::Settings, std::string> set_hide_from_screen_share(Services& svc, bool enabled);

}  // namespace vorbellix::commands::settings_commands

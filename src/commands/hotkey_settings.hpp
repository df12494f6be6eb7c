#pragma once
// The shortcut commands: the two dictation bindings and the named one-shot shortcuts changed after
// the shared check and the hotkey thread's registration, the hold threshold and the double-tap
// lock, and what the keyboard tap reports. The hotkey lock is taken before the settings lock,
// never the other way round; the settings are saved only after the hotkey thread took the combo.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/shortcuts.hpp"
#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "settings/running.hpp"

namespace vorbellix::commands::hotkey_settings {

inline constexpr std::string_view kServiceNotRunningText = "The keyboard shortcut service is not running.";
inline constexpr std::uint32_t kLongestHoldMs = 1000;

// What the commands reach; the application builds it from its state for each call.
struct Services {
  settings::RunningSettings running;
  // The running hotkey thread's handle, or none while the keyboard tap is not running.
  HotkeySlot& hotkeys;
  // Why the keyboard tap last failed to start, if it did.
  core::Guarded<std::optional<std::string>>& tap_failure;
  // Whether a meeting runs (the mark shortcut is registered only then).
  std::function<bool()> meeting_running;
  // Whether the system lets the program capture global shortcuts, asked without a prompt.
  std::function<bool()> accessibility_trusted;
};

using Body = PageAnswer (*)(Services&, const core::json::Json& args);

// The command of that name, or nullptr.
Body find(std::string_view name);

using ServicesFactory = std::function<std::expected<Services, std::string>(platform::Shell&, std::string_view command)>;
void register_hotkey_commands(Dispatcher& dispatcher, ServicesFactory services);

}  // namespace vorbellix::commands::hotkey_settings

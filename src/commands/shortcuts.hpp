#pragma once
// The shortcut check every change of a shortcut passes (the combinations in use, the parse, the
// modifier and key-count rules, the combinations the system keeps), the registration of one
// snippet's or transform's own shortcut with the hotkey service, and the shortcut commands of the
// web front end (the dictation bindings, the named shortcuts, the hold threshold, the double-tap
// lock and the state of the keyboard tap).
//
// Lock order: the hotkey service handle first, then the last tap-start failure or the settings.
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "platform/shell.hpp"
#include "settings/running.hpp"
#include "hotkey/action.hpp"
#include "hotkey/keyhook.hpp"
#include "hotkey/manager.hpp"
#include "settings/settings.hpp"

namespace vorbellix::commands {

inline constexpr std::size_t kMostShortcutKeys = 3;

struct ShortcutError {
  enum class Kind { Unparsable, NoModifier, TooManyKeys, Reserved, InUse };
  Kind kind = Kind::Unparsable;
  std::string combo;  // as the user wrote it
  std::string use;    // Reserved: what the system uses it for
  std::string message() const;
  bool operator==(const ShortcutError&) const = default;
};

struct ReservedShortcut {
  std::string_view combo;
  std::string_view use;
};
extern const std::array<ReservedShortcut, 22> kReservedShortcuts;

// Every non-blank shortcut text of the settings (the dictation bindings, the named shortcuts,
// then each snippet's and each transform's), leaving out a text equal to `exclude`.
std::vector<std::string> shortcuts_in_use(const settings::Settings& s, const std::optional<std::string>& exclude);

// The parsed shortcut, or the first rule it breaks.
[[nodiscard]] std::expected<hotkey::keyhook::Hotkey, ShortcutError> validate_combo(std::string_view combo,
                                                                   const std::vector<std::string>& in_use);

using HotkeySlot = core::Guarded<std::shared_ptr<hotkey::HotkeyService>>;

// Binds a non-blank combo to the action, or removes the action's binding, while the hotkey service
// runs; failures are logged only. The hotkey lock is held while the hotkey thread answers.
void set_item_shortcut(HotkeySlot& hotkeys, const hotkey::HotkeyAction& action, const std::optional<std::string>& combo,
                       std::chrono::milliseconds limit = hotkey::manager::kAnswerLimit);

// ---- the shortcut commands ------------------------------------------------------------------------

inline constexpr std::string_view kServiceNotRunningText = "The keyboard shortcut service is not running.";

struct ShortcutServices {
  settings::RunningSettings running;
  HotkeySlot& hotkeys;
  // Why the listener is not running, as its last start left it.
  core::Guarded<std::optional<std::string>>& tap_failure;
  // Whether a meeting is being recorded (the Mark shortcut is bound only then).
  std::function<bool()> meeting_running = {};
  // The system's trust of the process for global shortcuts, asked without a prompt.
  std::function<bool()> accessibility_trusted = {};
  // How long a bind or unbind waits for the hotkey thread.
  std::chrono::milliseconds limit = hotkey::manager::kAnswerLimit;
};

// The named shortcut's settings field and action; none for a name outside the table.
struct NamedShortcut {
  std::string_view name;
  std::string settings::Hotkeys::*field;
  hotkey::HotkeyAction::Kind action;
};
const NamedShortcut* find_named_shortcut(std::string_view name);

using ShortcutBody = platform::PageAnswer (*)(ShortcutServices&, const core::json::Json& args);
struct ShortcutCommand {
  std::string_view name;
  ShortcutBody body;
};
// set_hotkey, set_named_hotkey, validate_hotkey, set_hold_threshold, set_double_tap_lock,
// hotkey_ready, hotkey_diagnostics.
std::span<const ShortcutCommand> shortcut_commands();

[[nodiscard]] platform::PageAnswer set_hotkey(ShortcutServices& svc, const core::json::Json& args);
[[nodiscard]] platform::PageAnswer set_named_hotkey(ShortcutServices& svc, const core::json::Json& args);
[[nodiscard]] platform::PageAnswer validate_hotkey(ShortcutServices& svc, const core::json::Json& args);
[[nodiscard]] platform::PageAnswer set_hold_threshold(ShortcutServices& svc, const core::json::Json& args);
[[nodiscard]] platform::PageAnswer set_double_tap_lock(ShortcutServices& svc, const core::json::Json& args);
[[nodiscard]] platform::PageAnswer hotkey_ready(ShortcutServices& svc, const core::json::Json& args);
[[nodiscard]] platform::PageAnswer hotkey_diagnostics(ShortcutServices& svc, const core::json::Json& args);

}  // namespace vorbellix::commands

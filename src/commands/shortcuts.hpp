#pragma once
// The shortcut check every change of a shortcut passes (the combinations in use, the parse, the
// modifier and key-count rules, the combinations the system keeps) and the registration of one
// snippet's or transform's own shortcut with the hotkey service.
#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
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

}  // namespace vorbellix::commands

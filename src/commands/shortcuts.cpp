#include "commands/shortcuts.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "text/white_space.hpp"

namespace vorbellix::commands {

namespace keyhook = hotkey::keyhook;

namespace {

constexpr std::string_view kLogTarget = "vorbellix_lib::commands";

bool blank(std::string_view text) { return text::is_blank(text); }

}  // namespace

const std::array<ReservedShortcut, 22> kReservedShortcuts{{
    {"Cmd+Space", "macOS uses this for Spotlight"},
    {"Cmd+Tab", "macOS uses this to switch apps"},
    {"Cmd+Q", "macOS uses this to quit an app"},
    {"Cmd+W", "macOS uses this to close a window"},
    {"Cmd+H", "macOS uses this to hide an app"},
    {"Cmd+M", "macOS uses this to minimise a window"},
    {"Cmd+A", "macOS uses this to select all"},
    {"Cmd+C", "macOS uses this to copy"},
    {"Cmd+V", "macOS uses this to paste"},
    {"Cmd+X", "macOS uses this to cut"},
    {"Cmd+Z", "macOS uses this to undo"},
    {"Cmd+S", "macOS uses this to save"},
    {"Cmd+N", "macOS uses this for a new window"},
    {"Cmd+O", "macOS uses this to open"},
    {"Cmd+P", "macOS uses this to print"},
    {"Cmd+F", "macOS uses this to find"},
    {"Cmd+T", "macOS uses this for a new tab"},
    {"Cmd+Shift+3", "macOS uses this to screenshot the screen"},
    {"Cmd+Shift+4", "macOS uses this to screenshot a selection"},
    {"Cmd+Shift+5", "macOS uses this to open screen recording"},
    {"Cmd+Control+Q", "macOS uses this to lock the screen"},
    {"Cmd+Alt+Escape", "macOS uses this for Force Quit"},
}};

std::string ShortcutError::message() const {
  switch (kind) {
    case Kind::Unparsable:
      return fmt::format("{} is not a shortcut this system understands", combo);
    case Kind::NoModifier:
      return "a shortcut needs at least one modifier, such as Alt or Ctrl — a bare key would fire while you type";
    case Kind::TooManyKeys:
      return fmt::format("a shortcut can use at most {} keys", kMostShortcutKeys);
    case Kind::Reserved:
      return fmt::format("{} is reserved — {}", combo, use);
    case Kind::InUse:
      return fmt::format("{} is already used by another Vorbellix shortcut", combo);
  }
  return {};
}

std::vector<std::string> shortcuts_in_use(const settings::Settings& s, const std::optional<std::string>& exclude) {
  const settings::Hotkeys& h = s.hotkeys;
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    if (blank(text) || (exclude && text == *exclude)) return;
    out.push_back(text);
  };
  for (const std::string* text : {&h.primary.combo, &h.secondary.combo, &h.cancel, &h.repolish_last, &h.scratchpad,
                                  &h.paste_last, &h.undo_edit, &h.command_mode, &h.notetaker, &h.mark, &h.assistant,
                                  &h.translate, &h.translate_selection})
    add(*text);
  for (const auto& snippet : s.snippets.items)
    if (snippet.hotkey) add(*snippet.hotkey);
  for (const auto& t : s.transforms.items)
    if (t.hotkey) add(*t.hotkey);
  return out;
}

std::expected<keyhook::Hotkey, ShortcutError> validate_combo(std::string_view combo,
                                                           const std::vector<std::string>& in_use) {
  const auto refuse = [&](ShortcutError::Kind kind, std::string_view use = {}) {
    return std::unexpected(ShortcutError{kind, std::string(combo), std::string(use)});
  };
  auto parsed = keyhook::parse_hotkey(combo);
  if (!parsed) return refuse(ShortcutError::Kind::Unparsable);
  const bool extra_mouse_button = parsed->key == keyhook::Key::MouseX1 || parsed->key == keyhook::Key::MouseX2;
  if (parsed->modifiers.empty() && !extra_mouse_button) return refuse(ShortcutError::Kind::NoModifier);
  std::size_t keys = parsed->key ? 1 : 0;
  for (const auto family : {keyhook::Modifiers::Cmd, keyhook::Modifiers::Ctrl, keyhook::Modifiers::Opt,
                            keyhook::Modifiers::Shift})
    keys += parsed->modifiers.intersects(family);
  if (keys > kMostShortcutKeys) return refuse(ShortcutError::Kind::TooManyKeys);
  const std::string key = keyhook::normalise_combo(*parsed);
  for (const auto& reserved : kReservedShortcuts) {
    if (keyhook::combo_key(reserved.combo) == key) return refuse(ShortcutError::Kind::Reserved, reserved.use);
  }
  for (const auto& text : in_use) {
    if (keyhook::combo_key(text) == key) return refuse(ShortcutError::Kind::InUse);
  }
  return *parsed;
}

void set_item_shortcut(HotkeySlot& hotkeys, const hotkey::HotkeyAction& action, const std::optional<std::string>& combo,
                       std::chrono::milliseconds limit) {
  auto g = hotkeys.lock();
  if (!g || !**g) return;
  const hotkey::HotkeyService& service = ***g;
  const std::string name = action.debug();
  if (combo && !blank(*combo)) {
    if (auto bound = hotkey::manager::bind(service, action, *combo, limit); !bound)
      core::log::warn(kLogTarget, "could not bind {} for {}: {}", *combo, name, bound.error().message());
  } else if (auto unbound = hotkey::manager::unbind(service, action, limit); !unbound) {
    core::log::warn(kLogTarget, "could not unbind {}: {}", name, unbound.error().message());
  }
}

}  // namespace vorbellix::commands

#pragma once
// The "hotkeys" section. Every shortcut is a text in the hotkey library's combination syntax
// ("Alt+Space", "Cmd+Ctrl+V"), kept exactly as written; an empty or blank text means none.
#include <cstdint>
#include <string>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

enum class BindingBehavior { PushToTalk, Toggle };

struct Binding {
  std::string combo;
  BindingBehavior behavior = BindingBehavior::PushToTalk;

  bool operator==(const Binding&) const = default;
};

struct Hotkeys {
  Binding primary{"Alt+Space", BindingBehavior::PushToTalk};
  Binding secondary{"Alt+Shift+Space", BindingBehavior::Toggle};
  std::string cancel = "Escape";
  std::string repolish_last = "Option+Shift+P";
  bool double_tap_lock = false;
  std::string scratchpad = "Opt+S";
  std::string paste_last = "Cmd+Ctrl+V";
  std::string undo_edit = "Opt+Shift+Z";
  std::string command_mode = "Opt+Shift+E";
  std::string notetaker = "Opt+Shift+N";
  std::string assistant = "Opt+Shift+A";
  std::string mark = "Opt+Shift+M";
  std::string translate = "Opt+Shift+T";
  std::string translate_selection = "Opt+Shift+L";
  std::string translate_to = "en";  // a language code, not a shortcut
  std::uint32_t hold_threshold_ms = 120;

  bool operator==(const Hotkeys&) const = default;
};

[[nodiscard]] De<BindingBehavior> read_binding_behavior(const Json& v);
[[nodiscard]] De<Binding> read_binding(const Json& v);
[[nodiscard]] De<Hotkeys> read_hotkeys(const Json& v);
std::string_view behavior_name(BindingBehavior b);
OrderedJson write_json(const Binding& b);
OrderedJson write_json(const Hotkeys& h);

}  // namespace vorbellix::settings

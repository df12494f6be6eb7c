#pragma once
// Synthesised key events and the keyboard layout they go through. Keys are named by the virtual
// key codes of the hotkey tables (Mac numbering: 9 is the key in the V position of an ANSI
// keyboard, 36 Return, 48 Tab); an implementation maps them onto its own codes by position.
// `Command` is the platform's shortcut modifier: Control on Linux.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::platform {

enum class Modifier : std::uint8_t { Command, Shift, Option, Control };

inline constexpr std::uint16_t kKeyReturn = 36;
inline constexpr std::uint16_t kKeyTab = 48;
inline constexpr std::uint16_t kKeyAnsiV = 9;

// One handle of the key-event library. Not thread-safe: callers serialise a whole key sequence.
class KeyEvents {
 public:
  virtual ~KeyEvents() = default;
  [[nodiscard]] virtual core::Status modifier(Modifier modifier, bool down) = 0;
  // Press and release of one key.
  [[nodiscard]] virtual core::Status click(std::uint16_t virtual_code) = 0;
  // Types arbitrary text into the focused window.
  [[nodiscard]] virtual core::Status type_text(std::string_view text) = 0;
  // The modifier keys down right now, the user's and this handle's, by the names a person reads
  // ("Ctrl", "Shift", "Alt", "Super", "AltGr"), each once.
  virtual std::vector<std::string> held_modifiers() = 0;
};

// Opens a new handle with the library's default settings, or says why it cannot.
using KeyEventsOpener = std::function<core::Result<std::shared_ptr<KeyEvents>>()>;

// Why the current layout could not be read.
enum class LayoutError : std::uint8_t { NoLayout, NoUnicodeData, EmptyData };

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // What each virtual key code 0..127 types with Command held and dead keys off, as UTF-16
  // (empty where the key types nothing): 128 entries.
  [[nodiscard]] virtual std::expected<std::vector<std::u16string>, LayoutError> command_characters() = 0;
  // The language code of the keyboard's current input source ("en-US", "ru"), if known.
  virtual std::optional<std::string> input_language() = 0;
};

}  // namespace vorbellix::platform

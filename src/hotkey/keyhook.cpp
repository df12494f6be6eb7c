/*
 * Turns shortcut text into a `Hotkey` and back, maps macOS key codes to keys, and decides whether
 * the held modifiers satisfy a hotkey. Parsing lowers each word and looks it up in two constant
 * alias tables, modifiers first and keys second. Writing goes the other way through one fixed
 * family order, with one set of names for settings and another for display. The settings form
 * parses back to the same hotkey, and its lower-case form serves as a key for comparing
 * combinations. The functions keep no state between calls.
 */
#include "hotkey/keyhook.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "text/case.hpp"
#include "text/white_space.hpp"

namespace vorbellix::hotkey::keyhook {

namespace {

// Stands for "no key code". Such a key can still be parsed and named, but `kKeycodeMap` skips it,
// so `key_from_keycode` never returns it.
constexpr std::int32_t kNone = -1;

// Key number, display name, parser aliases (lower case), macOS virtual key code.
constexpr std::array<KeyInfo, kKeyCount> kKeys{{
    {Key::A, "A", {"a"}, 0},
    {Key::B, "B", {"b"}, 11},
    {Key::C, "C", {"c"}, 8},
    {Key::D, "D", {"d"}, 2},
    {Key::E, "E", {"e"}, 14},
    {Key::F, "F", {"f"}, 3},
    {Key::G, "G", {"g"}, 5},
    {Key::H, "H", {"h"}, 4},
    {Key::I, "I", {"i"}, 34},
    {Key::J, "J", {"j"}, 38},
    {Key::K, "K", {"k"}, 40},
    {Key::L, "L", {"l"}, 37},
    {Key::M, "M", {"m"}, 46},
    {Key::N, "N", {"n"}, 45},
    {Key::O, "O", {"o"}, 31},
    {Key::P, "P", {"p"}, 35},
    {Key::Q, "Q", {"q"}, 12},
    {Key::R, "R", {"r"}, 15},
    {Key::S, "S", {"s"}, 1},
    {Key::T, "T", {"t"}, 17},
    {Key::U, "U", {"u"}, 32},
    {Key::V, "V", {"v"}, 9},
    {Key::W, "W", {"w"}, 13},
    {Key::X, "X", {"x"}, 7},
    {Key::Y, "Y", {"y"}, 16},
    {Key::Z, "Z", {"z"}, 6},
    {Key::Num0, "0", {"0", "num0"}, 29},
    {Key::Num1, "1", {"1", "num1"}, 18},
    {Key::Num2, "2", {"2", "num2"}, 19},
    {Key::Num3, "3", {"3", "num3"}, 20},
    {Key::Num4, "4", {"4", "num4"}, 21},
    {Key::Num5, "5", {"5", "num5"}, 23},
    {Key::Num6, "6", {"6", "num6"}, 22},
    {Key::Num7, "7", {"7", "num7"}, 26},
    {Key::Num8, "8", {"8", "num8"}, 28},
    {Key::Num9, "9", {"9", "num9"}, 25},
    {Key::PlayPause, "PlayPause", {"playpause"}, kNone},
    {Key::Stop, "Stop", {"stop"}, kNone},
    {Key::PrevTrack, "PrevTrack", {"prevtrack"}, kNone},
    {Key::NextTrack, "NextTrack", {"nexttrack"}, kNone},
    {Key::F1, "F1", {"f1"}, 122},
    {Key::F2, "F2", {"f2"}, 120},
    {Key::F3, "F3", {"f3"}, 99},
    {Key::F4, "F4", {"f4"}, 118},
    {Key::F5, "F5", {"f5"}, 96},
    {Key::F6, "F6", {"f6"}, 97},
    {Key::F7, "F7", {"f7"}, 98},
    {Key::F8, "F8", {"f8"}, 100},
    {Key::F9, "F9", {"f9"}, 101},
    {Key::F10, "F10", {"f10"}, 109},
    {Key::F11, "F11", {"f11"}, 103},
    {Key::F12, "F12", {"f12"}, 111},
    {Key::F13, "F13", {"f13"}, 105},
    {Key::F14, "F14", {"f14"}, 107},
    {Key::F15, "F15", {"f15"}, 113},
    {Key::F16, "F16", {"f16"}, 106},
    {Key::F17, "F17", {"f17"}, 64},
    {Key::F18, "F18", {"f18"}, 79},
    {Key::F19, "F19", {"f19"}, 80},
    {Key::F20, "F20", {"f20"}, 90},
    {Key::F21, "F21", {"f21"}, kNone},
    {Key::F22, "F22", {"f22"}, kNone},
    {Key::F23, "F23", {"f23"}, kNone},
    {Key::F24, "F24", {"f24"}, kNone},
    {Key::Space, "Space", {"space"}, 49},
    {Key::Return, "Return", {"enter", "return"}, 36},
    {Key::Tab, "Tab", {"tab"}, 48},
    {Key::Escape, "Escape", {"esc", "escape"}, 53},
    {Key::Delete, "Delete", {"delete", "backspace"}, 51},
    {Key::ForwardDelete, "ForwardDelete", {"del", "forwarddelete"}, 117},
    {Key::Insert, "Insert", {"ins", "insert"}, 114},
    {Key::Pause, "Pause", {"break", "pause"}, kNone},
    {Key::Home, "Home", {"home"}, 115},
    {Key::End, "End", {"end"}, 119},
    {Key::PageUp, "PageUp", {"pageup"}, 116},
    {Key::PageDown, "PageDown", {"pagedown"}, 121},
    {Key::Left, "Left", {"left", "leftarrow"}, 123},
    {Key::Right, "Right", {"right", "rightarrow"}, 124},
    {Key::Up, "Up", {"up", "uparrow"}, 126},
    {Key::Down, "Down", {"down", "downarrow"}, 125},
    {Key::Minus, "-", {"-", "minus"}, 27},
    {Key::Equal, "=", {"=", "equal", "equals"}, 24},
    {Key::LeftBracket, "[", {"[", "leftbracket"}, 33},
    {Key::RightBracket, "]", {"]", "rightbracket"}, 30},
    {Key::Backslash, "\\", {"\\", "backslash"}, 42},
    {Key::Semicolon, ";", {";", "semicolon"}, 41},
    {Key::Quote, "'", {"'", "quote"}, 39},
    {Key::Comma, ",", {",", "comma"}, 43},
    {Key::Period, ".", {".", "period"}, 47},
    {Key::Slash, "/", {"/", "slash"}, 44},
    {Key::Grave, "`", {"`", "grave", "backtick"}, 50},
    {Key::Section, "\u00a7", {"\u00a7", "section"}, 10},
    {Key::Yen, "\u00a5", {"\u00a5", "yen", "jisyen"}, 93},
    {Key::JisUnderscore, "JisUnderscore", {"jisunderscore"}, 94},
    {Key::Eisu, "Eisu", {"eisu", "\u82f1\u6570", "jiseisu"}, 102},
    {Key::Kana, "Kana", {"kana", "\u304b\u306a", "jiskana"}, 104},
    {Key::Keypad0, "Keypad0", {"keypad0"}, 82},
    {Key::Keypad1, "Keypad1", {"keypad1"}, 83},
    {Key::Keypad2, "Keypad2", {"keypad2"}, 84},
    {Key::Keypad3, "Keypad3", {"keypad3"}, 85},
    {Key::Keypad4, "Keypad4", {"keypad4"}, 86},
    {Key::Keypad5, "Keypad5", {"keypad5"}, 87},
    {Key::Keypad6, "Keypad6", {"keypad6"}, 88},
    {Key::Keypad7, "Keypad7", {"keypad7"}, 89},
    {Key::Keypad8, "Keypad8", {"keypad8"}, 91},
    {Key::Keypad9, "Keypad9", {"keypad9"}, 92},
    {Key::KeypadDecimal, "KeypadDecimal", {"keypad.", "keypaddecimal"}, 65},
    {Key::KeypadMultiply, "KeypadMultiply", {"keypad*", "keypadmultiply"}, 67},
    {Key::KeypadPlus, "KeypadPlus", {"keypadplus"}, 69},
    {Key::KeypadClear, "KeypadClear", {"keypadclear"}, 71},
    {Key::KeypadDivide, "KeypadDivide", {"keypad/", "keypaddivide"}, 75},
    {Key::KeypadEnter, "KeypadEnter", {"keypadenter"}, 76},
    {Key::KeypadMinus, "KeypadMinus", {"keypad-", "keypadminus"}, 78},
    {Key::KeypadEquals, "KeypadEquals", {"keypad=", "keypadequals"}, 81},
    {Key::KeypadComma, "KeypadComma", {"keypad,", "keypadcomma"}, 95},
    {Key::CapsLock, "CapsLock", {"caps", "capslock"}, 57},
    {Key::ScrollLock, "ScrollLock", {"scroll", "scrolllock"}, kNone},
    {Key::NumLock, "NumLock", {"numlock"}, kNone},
    {Key::PrintScreen, "PrintScreen", {"sysrq", "prtsc", "printscreen"}, kNone},
    {Key::ContextMenu, "ContextMenu", {"apps", "menu", "application", "contextmenu"}, 110},
    {Key::Dictation, "Dictation", {"globe", "voice", "dictation"}, 176},
    {Key::MouseLeft, "MouseLeft", {"lmb", "mouse1", "leftclick", "mouseleft"}, kNone},
    {Key::MouseRight, "MouseRight", {"rmb", "mouse2", "rightclick", "mouseright"}, kNone},
    {Key::MouseMiddle, "MouseMiddle", {"mmb", "mouse3", "middleclick", "mousemiddle"}, kNone},
    {Key::MouseX1, "MouseX1", {"back", "mouse4", "mousex1", "xbutton1"}, kNone},
    {Key::MouseX2, "MouseX2", {"mouse5", "forward", "mousex2", "xbutton2"}, kNone},
}};

// `key_info` uses the key number as an index without searching, so a row out of place would give
// one key the name and code of another. The check runs at compile time.
constexpr bool keys_in_order() {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (static_cast<std::size_t>(kKeys[i].key) != i) return false;
  return true;
}
static_assert(keys_in_order(), "the key table is indexed by key number");

// Parsing tries these aliases before the key aliases, so a word added here hides a key of the same
// name. Aliases must be lower case to be found. A plain family name stands for both sides, which
// `modifiers_match` reads as "either side".
constexpr std::array<ModifierAliases, 13> kModifiers{{
    {Modifiers::Cmd, {"cmd", "command", "meta", "super", "win", "windows"}},
    {Modifiers::CmdLeft,
     {"lcmd", "lcommand", "cmdleft", "cmd_left", "commandleft", "command_left", "metaleft", "meta_left",
      "superleft", "super_left", "winleft", "win_left", "windowsleft", "windows_left"}},
    {Modifiers::CmdRight,
     {"rcmd", "rcommand", "cmdright", "cmd_right", "commandright", "command_right", "metaright", "meta_right",
      "superright", "super_right", "winright", "win_right", "windowsright", "windows_right"}},
    {Modifiers::Shift, {"shift"}},
    {Modifiers::ShiftLeft, {"lshift", "shiftleft", "shift_left"}},
    {Modifiers::ShiftRight, {"rshift", "shiftright", "shift_right"}},
    {Modifiers::Ctrl, {"ctrl", "control"}},
    {Modifiers::CtrlLeft, {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"}},
    {Modifiers::CtrlRight, {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"}},
    {Modifiers::Opt, {"opt", "option", "alt"}},
    {Modifiers::OptLeft,
     {"lopt", "lalt", "loption", "optleft", "opt_left", "altleft", "alt_left", "optionleft", "option_left"}},
    {Modifiers::OptRight,
     {"ropt", "ralt", "roption", "altgr", "optright", "opt_right", "altright", "alt_right", "optionright",
      "option_right"}},
    {Modifiers::Fn, {"fn", "function"}},
}};

// Key code -> key number + 1 (0: no key). Codes above 176 name no key.
constexpr std::size_t kMaxKeycode = 176;
// The inverse of the code column in `kKeys`. The added 1 keeps A, key number 0, apart from an
// unused code: code 0 stores 1, and code 49 (Space, key number 64) stores 65. A row with a code
// above `kMaxKeycode` would index past the array and fail to compile, so the limit must grow with
// the table.
constexpr std::array<std::uint8_t, kMaxKeycode + 1> kKeycodeMap = [] {
  std::array<std::uint8_t, kMaxKeycode + 1> map{};
  for (const auto& row : kKeys)
    if (row.keycode >= 0) map[static_cast<std::size_t>(row.keycode)] = static_cast<std::uint8_t>(row.key) + 1;
  return map;
}();

// Counts up to the first empty slot, so aliases must be packed at the front of a row: "0" and
// "num0" give a span of two. The span views the row itself and must not outlive it.
template <std::size_t N>
std::span<const std::string_view> filled(const std::array<std::string_view, N>& slots) {
  std::size_t n = 0;
  while (n < N && !slots[n].empty()) ++n;
  return std::span<const std::string_view>(slots.data(), n);
}

// Plain ASCII takes the short way; names such as "英数" or "§" go through the root-locale lowering,
// so the result does not depend on the user's language.
std::string lower_case(std::string_view piece) {
  // Without the cast, a byte above 0x7F is negative where `char` is signed and would pass as
  // ASCII.
  const bool ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return core::ascii::lower(piece);
  return text::lowercase_root_locale(piece);
}

// Expects text already lowered, since the comparison is exact. A miss is not an error; the parser
// then tries the word as a key.
std::optional<Modifiers> modifier_of(std::string_view lowered) {
  for (const auto& row : kModifiers)
    for (auto alias : row.aliases())
      if (alias == lowered) return row.bits;
  return std::nullopt;
}

// Also finds keys that have no key code: "f21" gives F21, although no tap event carries that key.
std::optional<Key> key_of(std::string_view lowered) {
  for (const auto& row : kKeys)
    for (auto alias : row.aliases())
      if (alias == lowered) return row.key;
  return std::nullopt;
}

// A modifier family's names: both sides, the left one alone, the right one alone.
struct FamilyNames {
  std::string_view both;
  std::string_view left;
  std::string_view right;
};
// Family display order: Ctrl, Opt, Shift, Cmd. `stored` is how settings write a combination, `shown` what
// the keys are called on a Linux keyboard.
struct Family {
  Modifiers left;
  Modifiers right;
  FamilyNames stored;
  FamilyNames shown;
};
// This order fixes the text of a combination whatever order it was typed in: "shift+ctrl+a" and
// "ctrl+shift+a" both come out as "Ctrl+Shift+A". Changing it, or a `stored` name, changes the
// settings text and the comparison keys built from it.
constexpr std::array<Family, 4> kDisplayFamilies{{
    {Modifiers::CtrlLeft, Modifiers::CtrlRight, {"Ctrl", "CtrlLeft", "CtrlRight"}, {"Ctrl", "Left Ctrl", "Right Ctrl"}},
    {Modifiers::OptLeft, Modifiers::OptRight, {"Opt", "OptLeft", "OptRight"}, {"Alt", "Left Alt", "AltGr"}},
    {Modifiers::ShiftLeft, Modifiers::ShiftRight, {"Shift", "ShiftLeft", "ShiftRight"},
     {"Shift", "Left Shift", "Right Shift"}},
    {Modifiers::CmdLeft, Modifiers::CmdRight, {"Cmd", "CmdLeft", "CmdRight"}, {"Super", "Left Super", "Right Super"}},
}};

// The separator goes in only after earlier text, so a key without modifiers gets no leading '+'.
void add_name(std::string& out, std::string_view name) {
  if (!out.empty()) out += '+';
  out += name;
}

// The modifiers' names in the families' display order, Fn last, each added to `out` after a '+'.
void add_modifier_names(std::string& out, Modifiers modifiers, FamilyNames Family::*names) {
  for (const auto& family : kDisplayFamilies) {
    const bool left = modifiers.contains(family.left);
    const bool right = modifiers.contains(family.right);
    // The member pointer selects the `stored` or `shown` names, so both forms share one walk and
    // cannot differ in order.
    const FamilyNames& n = family.*names;
    // Both sides together take the plain name, the reverse of how parsing reads it. Left and right
    // Ctrl with right Shift and Fn give "Ctrl+ShiftRight+Fn" in the stored names.
    if (left && right) add_name(out, n.both);
    else if (left) add_name(out, n.left);
    else if (right) add_name(out, n.right);
  }
  if (modifiers.contains(Modifiers::Fn)) add_name(out, "Fn");
}
}  // namespace

std::span<const std::string_view> KeyInfo::aliases() const { return filled(alias_slots); }
std::span<const std::string_view> ModifierAliases::aliases() const { return filled(alias_slots); }

std::span<const KeyInfo> key_table() { return kKeys; }
// There is no range check: `key` must be one of the table's keys, as any other number would read
// outside the array.
const KeyInfo& key_info(Key key) { return kKeys[static_cast<std::size_t>(key)]; }
std::span<const ModifierAliases> modifier_table() { return kModifiers; }

std::string HotkeyId::debug() const { return fmt::format("HotkeyId({})", value); }

// Only some kinds carry `detail`, and NotFound alone uses `id`; the others have fixed text.
std::string HotkeyError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("IO error: {}", detail);
    case Kind::AccessibilityDenied:
      return "Accessibility permission not granted. Please turn on assistive technologies in Settings > "
             "Accessibility";
    case Kind::EventTapCreate:
      return fmt::format("Failed to create event tap: {}", detail);
    case Kind::RunLoopSource:
      return "Failed to create run loop source";
    case Kind::NotFound:
      return fmt::format("Hotkey with id {} not found", id.debug());
    case Kind::AlreadyRegistered:
      return fmt::format("Hotkey already registered: {}", detail);
    case Kind::EventLoopNotRunning:
      return "Event loop not running";
    case Kind::TimedOut:
      return "Operation timed out";
    case Kind::RecordingFailed:
      return "Failed to start recording";
    case Kind::Platform:
      return fmt::format("Platform error: {}", detail);
    case Kind::Empty:
      return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case Kind::InvalidFormat:
      return fmt::format("Invalid hotkey format: {}", detail);
    case Kind::UnknownKey:
      return fmt::format("Unknown key: {}", detail);
    case Kind::UnknownModifier:
      return fmt::format("Unknown modifier: {}", detail);
    case Kind::MutexPoisoned:
      return "Internal error: Mutex poisoned";
  }
  // Reached only by a value that matches no case. With no `default` above, a compiler can warn
  // when a new kind lacks its message.
  return {};
}

// Words may come in any order and any case, with white space around them. Modifiers add up and may
// repeat, while a second key is refused even if it is the same one. " Shift + ctrl+A " gives Ctrl
// and Shift with key A, and "ctrl" alone is a valid hotkey without a key.
std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::unexpected(HotkeyError::empty());

  Modifiers modifiers;
  std::optional<Key> key;
  std::size_t start = 0;
  // `start` may equal the size after a trailing '+', where `substr` still returns an empty piece.
  // The last piece sets `start` to size + 1, which ends the loop before `substr` could throw.
  while (start <= trimmed.size()) {
    std::size_t plus = trimmed.find('+', start);
    if (plus == std::string_view::npos) plus = trimmed.size();
    const std::string_view piece = text::trim(trimmed.substr(start, plus - start));
    start = plus + 1;
    // Empty pieces are skipped, so "ctrl++a" reads as "ctrl+a". As '+' is always a separator, the
    // keypad plus can be written only as "keypadplus".
    if (piece.empty()) continue;

    const std::string lowered = lower_case(piece);
    // Bits are joined, so the wider name wins: "ctrl+ctrlleft" means either Ctrl key, as "ctrl"
    // does.
    if (auto bits = modifier_of(lowered)) {
      modifiers |= *bits;
      continue;
    }
    // A second key is refused before the lookup, so a second word that names nothing is reported
    // as a second key rather than as an unknown one.
    if (key)
      return std::unexpected(HotkeyError::invalid_format(
          fmt::format("Multiple keys specified: already have a key, found '{}'", piece)));
    auto found = key_of(lowered);
    // The error quotes the word as typed, not its lowered form.
    if (!found) return std::unexpected(HotkeyError::unknown_key(std::string(piece)));
    key = found;
  }
  // Text made only of separators, such as "+", passes the first check and ends here.
  if (modifiers.empty() && !key) return std::unexpected(HotkeyError::empty());
  return Hotkey{modifiers, key};
}

// Uses the settings names, each of which is an alias once lowered, so the result can be parsed
// again. No modifiers give an empty string.
std::string modifiers_text(Modifiers modifiers) {
  std::string out;
  add_modifier_names(out, modifiers, &Family::stored);
  return out;
}

std::string_view key_name(Key key) { return key_info(key).name; }

// For display only: "Left Ctrl" is not an alias, so this text must not be stored or parsed. Left
// Ctrl with Space gives "Left Ctrl+Space".
std::string shown_hotkey(const Hotkey& hotkey) {
  std::string out;
  add_modifier_names(out, hotkey.modifiers, &Family::shown);
  if (hotkey.key) add_name(out, key_name(*hotkey.key));
  return out.empty() ? std::string("(none)") : out;
}

// Text that does not parse is returned unchanged, so the user still sees what was entered.
// "cmdleft+optright+f5" becomes "AltGr+Left Super+F5".
std::string shown_combo(std::string_view text) {
  const auto parsed = parse_hotkey(text);
  return parsed ? shown_hotkey(*parsed) : std::string(text);
}

// The settings form, for example "CtrlLeft+Space". A hotkey with neither modifiers nor key gives
// "(none)", which `parse_hotkey` rejects as an unknown key.
std::string fmt_hotkey(const Hotkey& hotkey) {
  std::string mods = modifiers_text(hotkey.modifiers);
  if (hotkey.key) {
    if (mods.empty()) return std::string(key_name(*hotkey.key));
    mods += '+';
    mods += key_name(*hotkey.key);
    return mods;
  }
  if (mods.empty()) return "(none)";
  return mods;
}

// ASCII lowering is enough, because the only key names outside ASCII are the signs "§" and "¥",
// which have no case.
std::string normalise_combo(const Hotkey& hotkey) {
  return core::ascii::lower(fmt_hotkey(hotkey));
}

// Gives different spellings of one combination the same text: "Option+Control+Esc" and
// "ctrl+alt+escape" both become "ctrl+opt+escape". Sides stay distinct, so "ctrlleft+a" and
// "ctrl+a" differ even though left Ctrl with A satisfies both. Text that does not parse has no
// key.
std::optional<std::string> combo_key(std::string_view text) {
  auto parsed = parse_hotkey(text);
  if (!parsed) return std::nullopt;
  return normalise_combo(*parsed);
}

std::optional<Key> key_from_keycode(std::uint16_t keycode) {
  // Guards the array access below, as key codes run to 65535 and the map ends at 176.
  if (keycode > kMaxKeycode) return std::nullopt;
  const std::uint8_t entry = kKeycodeMap[keycode];
  if (entry == 0) return std::nullopt;
  // Takes off the 1 added in the map: code 49 holds 65 and gives key number 64, Space.
  return static_cast<Key>(entry - 1);
}

// Each family is judged alone, and all four must pass. A family that is not wanted must not be
// held, so Ctrl+A is not satisfied while Shift is also down.
bool modifiers_match(Modifiers wanted, Modifiers held) {
  constexpr std::array<std::pair<Modifiers, Modifiers>, 4> families{{
      {Modifiers::CmdLeft, Modifiers::CmdRight},
      {Modifiers::ShiftLeft, Modifiers::ShiftRight},
      {Modifiers::CtrlLeft, Modifiers::CtrlRight},
      {Modifiers::OptLeft, Modifiers::OptRight},
  }};
  for (const auto& [left, right] : families) {
    const bool want_left = wanted.contains(left);
    const bool want_right = wanted.contains(right);
    const bool held_left = held.contains(left);
    const bool held_right = held.contains(right);
    bool pass = false;
    // Wanting one side ignores the other: wanted left Ctrl passes with both Ctrl keys held but
    // fails with only the right one. Wanting both bits, as plain "ctrl" does, passes with either
    // side.
    if (!want_left && !want_right)
      pass = !held_left && !held_right;
    else if (want_left && !want_right)
      pass = held_left;
    else if (!want_left && want_right)
      pass = held_right;
    else
      pass = held_left || held_right;
    if (!pass) return false;
  }
  // Fn has no sides and must agree exactly: held but not wanted fails, just as wanted but not held
  // does.
  return wanted.contains(Modifiers::Fn) == held.contains(Modifiers::Fn);
}

}  // namespace vorbellix::hotkey::keyhook

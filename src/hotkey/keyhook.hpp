#pragma once
// Keyboard shortcuts as data: the modifier set, the key enumeration with its names and macOS key
// codes, one combination (`Hotkey`), the text parser, the display forms, the comparison key by
// which two shortcut texts count as the same shortcut, and the rule by which held modifiers
// satisfy a hotkey. Pure: no state, no threads, no platform calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorbellix::hotkey::keyhook {

// A bit set of held or wanted modifiers. Each family has a left and a right bit; a family written
// without a side holds both bits and accepts either side. Only the low 9 bits are ever set.
struct Modifiers {
  std::uint32_t bits = 0;

  static const Modifiers CmdLeft;
  static const Modifiers ShiftLeft;
  static const Modifiers CtrlLeft;
  static const Modifiers OptLeft;
  static const Modifiers Fn;
  static const Modifiers CmdRight;
  static const Modifiers ShiftRight;
  static const Modifiers CtrlRight;
  static const Modifiers OptRight;
  // Side-less families: both bits.
  static const Modifiers Cmd;
  static const Modifiers Shift;
  static const Modifiers Ctrl;
  static const Modifiers Opt;

  constexpr bool empty() const { return bits == 0; }
  // True when every bit of `other` is set here.
  constexpr bool contains(Modifiers other) const { return (bits & other.bits) == other.bits; }
  constexpr bool intersects(Modifiers other) const { return (bits & other.bits) != 0; }
  constexpr Modifiers operator|(Modifiers other) const { return Modifiers{bits | other.bits}; }
  constexpr Modifiers operator&(Modifiers other) const { return Modifiers{bits & other.bits}; }
  constexpr Modifiers& operator|=(Modifiers other) {
    bits |= other.bits;
    return *this;
  }
  constexpr bool operator==(const Modifiers&) const = default;
};

inline constexpr Modifiers Modifiers::CmdLeft{0x001};
inline constexpr Modifiers Modifiers::ShiftLeft{0x002};
inline constexpr Modifiers Modifiers::CtrlLeft{0x004};
inline constexpr Modifiers Modifiers::OptLeft{0x008};
inline constexpr Modifiers Modifiers::Fn{0x010};
inline constexpr Modifiers Modifiers::CmdRight{0x020};
inline constexpr Modifiers Modifiers::ShiftRight{0x040};
inline constexpr Modifiers Modifiers::CtrlRight{0x080};
inline constexpr Modifiers Modifiers::OptRight{0x100};
inline constexpr Modifiers Modifiers::Cmd{0x021};
inline constexpr Modifiers Modifiers::Shift{0x042};
inline constexpr Modifiers Modifiers::Ctrl{0x084};
inline constexpr Modifiers Modifiers::Opt{0x108};

// 126 keys, numbered 0 to 125. Where a key is optional in an 8-bit field, kNoKey stands for none.
enum class Key : std::uint8_t {
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  PlayPause, Stop, PrevTrack, NextTrack,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause,
  Home, End, PageUp, PageDown, Left, Right, Up, Down,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
  Grave, Section, Yen, JisUnderscore, Eisu, Kana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
  KeypadEquals, KeypadComma,
  CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};

inline constexpr std::size_t kKeyCount = 126;
inline constexpr std::uint8_t kNoKey = 255;

// One row of the key table: the display name, every alias the parser accepts (lower case; the
// display name in lower case is always among them) and the macOS virtual key code (-1: none; such
// a key is parsed and stored but never arrives from the keyboard).
struct KeyInfo {
  Key key;
  std::string_view name;
  std::array<std::string_view, 4> alias_slots;
  std::int32_t keycode;

  std::span<const std::string_view> aliases() const;
};

// All 126 rows, in key order.
std::span<const KeyInfo> key_table();
const KeyInfo& key_info(Key key);

// One row of the modifier alias table.
struct ModifierAliases {
  Modifiers bits;
  std::array<std::string_view, 14> alias_slots;

  std::span<const std::string_view> aliases() const;
};
std::span<const ModifierAliases> modifier_table();

// One combination: a modifier set and at most one key. Neither part set is never produced by
// the parser.
struct Hotkey {
  Modifiers modifiers;
  std::optional<Key> key;

  bool operator==(const Hotkey&) const = default;
};

// A registered hotkey's identifier; its debug form is "HotkeyId(7)".
struct HotkeyId {
  std::uint32_t value = 0;
  std::string debug() const;
  bool operator==(const HotkeyId&) const = default;
};

// The keyboard-shortcut library's error. Callers keep it only as its display text.
struct HotkeyError {
  enum class Kind {
    Io,
    AccessibilityDenied,
    EventTapCreate,
    RunLoopSource,
    NotFound,
    AlreadyRegistered,
    EventLoopNotRunning,
    TimedOut,
    RecordingFailed,
    Platform,
    Empty,
    InvalidFormat,
    UnknownKey,
    UnknownModifier,
    MutexPoisoned,
  };

  Kind kind = Kind::Empty;
  std::string detail;  // the carried text (Io: the I/O error's display text)
  HotkeyId id;         // NotFound only

  static HotkeyError io(std::string error_text) { return {Kind::Io, std::move(error_text), {}}; }
  static HotkeyError accessibility_denied() { return {Kind::AccessibilityDenied, {}, {}}; }
  static HotkeyError event_tap_create(std::string t) { return {Kind::EventTapCreate, std::move(t), {}}; }
  static HotkeyError run_loop_source() { return {Kind::RunLoopSource, {}, {}}; }
  static HotkeyError not_found(HotkeyId id) { return {Kind::NotFound, {}, id}; }
  static HotkeyError already_registered(std::string t) { return {Kind::AlreadyRegistered, std::move(t), {}}; }
  static HotkeyError event_loop_not_running() { return {Kind::EventLoopNotRunning, {}, {}}; }
  static HotkeyError timed_out() { return {Kind::TimedOut, {}, {}}; }
  static HotkeyError recording_failed() { return {Kind::RecordingFailed, {}, {}}; }
  static HotkeyError platform(std::string t) { return {Kind::Platform, std::move(t), {}}; }
  static HotkeyError empty() { return {Kind::Empty, {}, {}}; }
  static HotkeyError invalid_format(std::string t) { return {Kind::InvalidFormat, std::move(t), {}}; }
  static HotkeyError unknown_key(std::string t) { return {Kind::UnknownKey, std::move(t), {}}; }
  static HotkeyError unknown_modifier(std::string t) { return {Kind::UnknownModifier, std::move(t), {}}; }
  static HotkeyError mutex_poisoned() { return {Kind::MutexPoisoned, {}, {}}; }

  std::string message() const;
  bool operator==(const HotkeyError&) const = default;
};

// A shortcut text such as "cmd+shift+space", "ctrl+opt" or "fn": names joined by "+", compared
// after full Unicode lower-casing, modifiers before or after the key, at most one key. Fails with
// Empty, InvalidFormat (a second key) or UnknownKey (a word that is neither modifier nor key).
[[nodiscard]] std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text);

// Display forms. Modifiers: families in the order Ctrl, Opt, Shift, Cmd, then Fn; a family with
// both sides is written side-less ("Ctrl"), one side as "CtrlLeft"/"CtrlRight"; joined by "+"; the
// empty set is the empty text. Key: its display name. Hotkey: modifiers, "+", key; either part
// alone; "(none)" when both are missing. Every display form parses back to the same value.
std::string modifiers_text(Modifiers modifiers);
std::string_view key_name(Key key);
std::string fmt_hotkey(const Hotkey& hotkey);

// A combination as a person reads it on Linux, for texts shown to them: Ctrl, Alt, Shift and Super
// for the families (a family of one side "Left Ctrl", "Right Super"; Alt's right key is AltGr),
// then Fn and the key, joined by "+". Stored combinations keep the form above; this one need not
// parse back. A text that does not parse is shown as it was given.
std::string shown_hotkey(const Hotkey& hotkey);
std::string shown_combo(std::string_view text);

// The comparison key of a hotkey: its display text with ASCII capitals in lower case. Two
// shortcut texts name the same shortcut exactly when their comparison keys are equal.
std::string normalise_combo(const Hotkey& hotkey);
// The comparison key of a shortcut text, or none when the text does not parse.
std::optional<std::string> combo_key(std::string_view text);

// The key of a macOS virtual key code (only the low 16 bits of the event field count); none for a
// code that names no key, the modifier keys included.
std::optional<Key> key_from_keycode(std::uint16_t keycode);

// Whether the held modifiers satisfy a hotkey's wanted ones: a family the hotkey does not name
// must be up; one side named needs that side (the other may be down too); a side-less family
// needs either side; Fn must be held exactly when wanted.
bool modifiers_match(Modifiers wanted, Modifiers held);

}  // namespace vorbellix::hotkey::keyhook

template <>
struct std::hash<vorbellix::hotkey::keyhook::Hotkey> {
  std::size_t operator()(const vorbellix::hotkey::keyhook::Hotkey& h) const noexcept {
    const std::uint64_t key = h.key ? static_cast<std::uint64_t>(*h.key) : vorbellix::hotkey::keyhook::kNoKey;
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(h.modifiers.bits) << 8) | key);
  }
};

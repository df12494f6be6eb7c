/*
 * Checks the hotkey text format in both directions, with the tables and comparisons that rest on
 * it. Text is parsed into modifier bits and an optional key, then formatted back into one
 * canonical spelling, and exhaustive loops confirm that the two directions agree. The same values
 * feed the comparison key and the hash, which decide whether two texts are one shortcut. Further
 * tables cover key codes, the matching of held modifiers against wanted ones, and the wording of
 * errors.
 */
#include "hotkey/keyhook.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <unordered_set>

namespace vorbellix::hotkey::keyhook {
namespace {

struct ParseRow {
  const char* name;
  std::string text;
  // Raw bits are compared so that sides stay visible. A side-less modifier sets both of its side
  // bits: cmd is 0x001 | 0x020 = 0x021.
  std::uint32_t modifiers;
  std::optional<Key> key;
  // The canonical spelling, which often differs from the input: aliases, letter case and the order
  // of the pieces are all normalised.
  std::string display;
};
// GoogleTest finds this overload through the namespace of the row type and prints the name on a
// failure, rather than a dump of the object's bytes.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

// An empty fixture that ties the row type to the suite name used by `TEST_P` and the
// instantiation.
class Parses : public ::testing::TestWithParam<ParseRow> {};

TEST_P(Parses, ToHotkeyAndDisplay) {
  const auto& row = GetParam();
  auto parsed = parse_hotkey(row.text);
  // This must be an assertion that stops the test, because the lines after it dereference the
  // result.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->modifiers.bits, row.modifiers);
  EXPECT_EQ(parsed->key, row.key);
  EXPECT_EQ(fmt_hotkey(*parsed), row.display);
}

// Modifier words are combined with a bitwise or, wherever they stand in the text. "Cmd+Ctrl+V"
// gives 0x021 | 0x084 = 0x0A5, and "lshift+shift+x" gives 0x002 | 0x042 = 0x042, so the single
// side is absorbed and "Shift" is displayed. All four families with Fn add up to 0x1FF. Display
// order is fixed as Ctrl, Opt, Shift, Cmd, Fn and then the key. The row name becomes part of the
// test name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Hotkey, Parses,
    ::testing::Values(
        ParseRow{"double_plus_skips_empty_piece", "cmd++a", 0x021, Key::A, "Cmd+A"},
        ParseRow{"spaces_around_pieces", "  cmd + a  ", 0x021, Key::A, "Cmd+A"},
        ParseRow{"upper_case_key_first", "A+CMD", 0x021, Key::A, "Cmd+A"},
        ParseRow{"families_in_display_order", "cmd+shift+space", 0x063, Key::Space, "Shift+Cmd+Space"},
        ParseRow{"both_cmd_sides_side_less", "lcmd+rcmd+k", 0x021, Key::K, "Cmd+K"},
        ParseRow{"right_ctrl", "rctrl+f5", 0x080, Key::F5, "CtrlRight+F5"},
        ParseRow{"altgr_is_right_opt", "altgr+e", 0x100, Key::E, "OptRight+E"},
        ParseRow{"modifier_only", "ctrl+opt", 0x18C, std::nullopt, "Ctrl+Opt"},
        ParseRow{"fn_alone", "fn", 0x010, std::nullopt, "Fn"},
        ParseRow{"bare_key", "f13", 0, Key::F13, "F13"},
        ParseRow{"minus_key", "cmd+-", 0x021, Key::Minus, "Cmd+-"},
        ParseRow{"keypad_plus", "cmd+keypadplus", 0x021, Key::KeypadPlus, "Cmd+KeypadPlus"},
        ParseRow{"eisu_in_japanese", "\u82f1\u6570", 0, Key::Eisu, "Eisu"},
        ParseRow{"kana_in_japanese", "ctrl+\u304b\u306a", 0x084, Key::Kana, "Ctrl+Kana"},
        ParseRow{"section_word", "section", 0, Key::Section, "\u00a7"},
        ParseRow{"section_sign", "\u00a7", 0, Key::Section, "\u00a7"},
        ParseRow{"repeated_modifier_accumulates", "lshift+shift+x", 0x042, Key::X, "Shift+X"},
        ParseRow{"modifier_after_key", "space+alt", 0x108, Key::Space, "Opt+Space"},
        ParseRow{"every_family_and_fn", "control+option+shift+command+function+tab", 0x1FF, Key::Tab,
                 "Ctrl+Opt+Shift+Cmd+Fn+Tab"},
        ParseRow{"default_alt_space", "Alt+Space", 0x108, Key::Space, "Opt+Space"},
        ParseRow{"default_paste_last", "Cmd+Ctrl+V", 0x0A5, Key::V, "Ctrl+Cmd+V"},
        ParseRow{"default_escape", "Escape", 0, Key::Escape, "Escape"},
        ParseRow{"backspace_is_delete", "backspace", 0, Key::Delete, "Delete"},
        ParseRow{"del_is_forward_delete", "del", 0, Key::ForwardDelete, "ForwardDelete"},
        ParseRow{"enter_is_return", "Enter", 0, Key::Return, "Return"},
        ParseRow{"backtick", "cmd+`", 0x021, Key::Grave, "Cmd+`"},
        ParseRow{"backslash", "opt+\\", 0x108, Key::Backslash, "Opt+\\"},
        ParseRow{"keypad_decimal_symbol", "keypad.", 0, Key::KeypadDecimal, "KeypadDecimal"},
        ParseRow{"mouse_alias", "cmd+mouse4", 0x021, Key::MouseX1, "Cmd+MouseX1"},
        ParseRow{"windows_left", "Windows_Left+d", 0x001, Key::D, "CmdLeft+D"},
        ParseRow{"unicode_space_trimmed", "\u3000cmd\u00a0+\u2003a\u2028", 0x021, Key::A, "Cmd+A"},
        ParseRow{"kelvin_sign_lower_cases_to_k", "cmd+\u212a", 0x021, Key::K, "Cmd+K"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefuseRow {
  const char* name;
  std::string text;
  // The kind is checked apart from the message, since callers can branch on it without reading the
  // text.
  HotkeyError::Kind kind;
  std::string message;
};
void PrintTo(const RefuseRow& row, std::ostream* os) { *os << row.name; }

class Refuses : public ::testing::TestWithParam<RefuseRow> {};

TEST_P(Refuses, WithErrorText) {
  const auto& row = GetParam();
  auto parsed = parse_hotkey(row.text);
  // Formatting the parsed value here is valid because the streamed part is evaluated only when the
  // assertion fails, which means that parsing succeeded.
  ASSERT_FALSE(parsed) << fmt_hotkey(*parsed);
  EXPECT_EQ(parsed.error().kind, row.kind);
  EXPECT_EQ(parsed.error().message(), row.message);
}

// Empty pieces are dropped before anything is judged, so a lone "+" counts as empty and not as an
// unknown key. Once a key has been found, another piece that isn't a modifier is reported as a
// second key even if it names nothing: "cmd+a+Zzz" is a format error, whereas "cmd+ Foo" is an
// unknown key. Messages quote the piece trimmed but in its original letter case.
INSTANTIATE_TEST_SUITE_P(
    Hotkey, Refuses,
    ::testing::Values(
        RefuseRow{"empty_text", "", HotkeyError::Kind::Empty,
                  "Hotkey cannot be empty (must have at least a key or modifiers)"},
        RefuseRow{"spaces_only", "   ", HotkeyError::Kind::Empty,
                  "Hotkey cannot be empty (must have at least a key or modifiers)"},
        RefuseRow{"lone_plus", "+", HotkeyError::Kind::Empty,
                  "Hotkey cannot be empty (must have at least a key or modifiers)"},
        RefuseRow{"pluses_and_spaces", " + +  + ", HotkeyError::Kind::Empty,
                  "Hotkey cannot be empty (must have at least a key or modifiers)"},
        RefuseRow{"two_keys", "cmd+a+b", HotkeyError::Kind::InvalidFormat,
                  "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
        RefuseRow{"second_word_unknown_is_second_key", "cmd+a+Zzz", HotkeyError::Kind::InvalidFormat,
                  "Invalid hotkey format: Multiple keys specified: already have a key, found 'Zzz'"},
        RefuseRow{"second_key_keeps_case_and_trims", "a+  Tab ", HotkeyError::Kind::InvalidFormat,
                  "Invalid hotkey format: Multiple keys specified: already have a key, found 'Tab'"},
        RefuseRow{"unknown_key_as_written", "cmd+ Foo", HotkeyError::Kind::UnknownKey, "Unknown key: Foo"},
        RefuseRow{"unknown_modifier_word_is_tried_as_key", "hyper+a", HotkeyError::Kind::UnknownKey,
                  "Unknown key: hyper"},
        RefuseRow{"plus_key_cannot_be_written", "cmd+plus", HotkeyError::Kind::UnknownKey, "Unknown key: plus"},
        RefuseRow{"none_text_is_not_a_key", "(none)", HotkeyError::Kind::UnknownKey, "Unknown key: (none)"},
        RefuseRow{"non_ascii_upper_case_word", "\u00c4LT+a", HotkeyError::Kind::UnknownKey,
                  "Unknown key: \u00c4LT"},
        // Full lower-casing turns a dotted capital I into i with a combining dot, which is no key.
        RefuseRow{"dotted_capital_i", "\u0130", HotkeyError::Kind::UnknownKey, "Unknown key: \u0130"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyKeys, EveryAliasAndDisplayNameParsesToItsKey) {
  for (const auto& row : key_table()) {
    for (auto alias : row.aliases()) {
      auto parsed = parse_hotkey(alias);
      ASSERT_TRUE(parsed) << alias;
      EXPECT_EQ(parsed->key, row.key) << alias;
      // Catches a word that also sets a modifier bit, which the key comparison alone would miss.
      EXPECT_TRUE(parsed->modifiers.empty()) << alias;
    }
    // Display names must parse as well, because formatted hotkeys are read back by the same
    // parser.
    auto by_name = parse_hotkey(row.name);
    ASSERT_TRUE(by_name) << row.name;
    EXPECT_EQ(by_name->key, row.key) << row.name;
  }
}

TEST(HotkeyKeys, NoAliasNamesTwoThings) {
  // One set serves both loops, so a word listed as a key and also as a modifier is caught. It
  // stores views and not copies, so the table text has to outlive it.
  std::set<std::string_view> seen;
  for (const auto& row : key_table())
    for (auto alias : row.aliases()) {
      // `insert` returns false in `second` when the word was already there.
      EXPECT_TRUE(seen.insert(alias).second) << alias;
    }
  for (const auto& row : modifier_table())
    for (auto alias : row.aliases()) {
      EXPECT_TRUE(seen.insert(alias).second) << alias;
    }
}

// Pins the numeric values of several keys as well as the table size. The number is what a
// `TapEvent` carries for its key, so renumbering any of the keys named here fails the test.
TEST(HotkeyKeys, TableHoldsAllKeysInNumberOrder) {
  ASSERT_EQ(key_table().size(), kKeyCount);
  EXPECT_EQ(key_name(Key::A), "A");
  EXPECT_EQ(key_name(Key::Num0), "0");
  EXPECT_EQ(key_name(Key::Space), "Space");
  EXPECT_EQ(static_cast<int>(Key::Space), 64);
  EXPECT_EQ(static_cast<int>(Key::Grave), 90);
  EXPECT_EQ(key_name(Key::Grave), "`");
  EXPECT_EQ(static_cast<int>(Key::Dictation), 120);
  EXPECT_EQ(static_cast<int>(Key::MouseX2), 125);
}

struct ModifierAliasRow {
  const char* name;
  std::string alias;
  std::uint32_t bits;
};
void PrintTo(const ModifierAliasRow& row, std::ostream* os) { *os << row.name; }

class ModifierAlias : public ::testing::TestWithParam<ModifierAliasRow> {};

TEST_P(ModifierAlias, GivesItsBits) {
  const auto& row = GetParam();
  // Adding "+a" proves that the word is read as a modifier. If it were taken for a key, "a" would
  // be a second key and the parse would fail.
  auto parsed = parse_hotkey(row.alias + "+a");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->modifiers.bits, row.bits);
}

// Words without a side give both bits, such as "win" with 0x021, while "meta_left" gives only
// 0x001 and "rcommand" only 0x020. Mixed-case spellings show that case doesn't matter.
INSTANTIATE_TEST_SUITE_P(Hotkey, ModifierAlias,
                         ::testing::Values(ModifierAliasRow{"win", "win", 0x021}, ModifierAliasRow{"super", "SUPER", 0x021},
                                           ModifierAliasRow{"meta_left", "meta_left", 0x001},
                                           ModifierAliasRow{"rcommand", "rcommand", 0x020},
                                           ModifierAliasRow{"shift_right", "Shift_Right", 0x040},
                                           ModifierAliasRow{"lshift", "lshift", 0x002},
                                           ModifierAliasRow{"control", "Control", 0x084},
                                           ModifierAliasRow{"lcontrol", "lcontrol", 0x004},
                                           ModifierAliasRow{"ctrl_right", "ctrl_right", 0x080},
                                           ModifierAliasRow{"alt", "Alt", 0x108},
                                           ModifierAliasRow{"loption", "loption", 0x008},
                                           ModifierAliasRow{"ralt", "ralt", 0x100},
                                           ModifierAliasRow{"function", "Function", 0x010}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyDisplay, EveryModifierSetRoundTripsWithAndWithoutKey) {
  // Each of the four families is up, left, right or both; Fn is up or down: all 512 sets.
  for (std::uint32_t bits = 0; bits < 0x200; ++bits) {
    const Modifiers mods{bits};
    // Each set is tried without a key and with F7, which makes 512 * 2 - 1 = 1023 round trips
    // after the one skipped case.
    for (std::optional<Key> key : {std::optional<Key>{}, std::optional<Key>{Key::F7}}) {
      // No modifiers and no key formats as "(none)", which the parser refuses, so this one
      // combination can't make the round trip.
      if (mods.empty() && !key) continue;
      const Hotkey hk{mods, key};
      const std::string text = fmt_hotkey(hk);
      auto back = parse_hotkey(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      // Comparing the values shows that sides survive the text: 0x020 has to be written as
      // "CmdRight" and 0x021 as "Cmd", or the bits would come back changed.
      EXPECT_EQ(*back, hk) << text;
    }
  }
}

// A key whose display name contained the separator "+" would be split into pieces and fail here,
// which is why the keypad key is spelled "KeypadPlus".
TEST(HotkeyDisplay, EveryKeyRoundTripsAloneAndWithModifiers) {
  for (const auto& row : key_table()) {
    // The three sets cover a bare key, families without a side, and a single side together with
    // Fn.
    for (auto mods : {Modifiers{}, Modifiers::Cmd | Modifiers::Shift, Modifiers::OptRight | Modifiers::Fn}) {
      const Hotkey hk{mods, row.key};
      auto back = parse_hotkey(fmt_hotkey(hk));
      ASSERT_TRUE(back) << fmt_hotkey(hk);
      EXPECT_EQ(*back, hk) << fmt_hotkey(hk);
    }
  }
}

// The text is parsed and then written with other modifier words in the usual order. A single side
// gets a prefix, as in "Left Alt", except that right opt is shown as "AltGr". Text that doesn't
// parse comes back unchanged, so "Cmd+Foo" and the empty string are shown as they were given.
TEST(HotkeyDisplay, ShownWithTheKeyNamesOfALinuxKeyboard) {
  struct Row {
    const char* text;
    const char* shown;
  };
  const Row rows[] = {
      {"cmd+shift+space", "Shift+Super+Space"},
      {"Opt+Ctrl+K", "Ctrl+Alt+K"},
      {"option+shift+p", "Alt+Shift+P"},
      {"ralt+e", "AltGr+E"},
      {"lopt+e", "Left Alt+E"},
      {"rcmd", "Right Super"},
      {"ctrlleft+shiftright+1", "Left Ctrl+Right Shift+1"},
      {"fn", "Fn"},
      {"  Cmd + Ctrl + V ", "Ctrl+Super+V"},
      {"Cmd+Foo", "Cmd+Foo"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(shown_combo(r.text), r.shown) << r.text;
}

TEST(HotkeyDisplay, PartsAndNone) {
  EXPECT_EQ(modifiers_text(Modifiers{}), "");
  EXPECT_EQ(modifiers_text(Modifiers::ShiftLeft | Modifiers::CmdRight), "ShiftLeft+CmdRight");
  // This text is for display only and is not accepted as input.
  EXPECT_EQ(fmt_hotkey(Hotkey{}), "(none)");
}

struct SameRow {
  const char* name;
  std::string a;
  std::string b;
  // Tells whether the two texts must count as the same shortcut, and applies to the comparison
  // keys and to the parsed values alike.
  bool same;
};
void PrintTo(const SameRow& row, std::ostream* os) { *os << row.name; }

class ComparisonKey : public ::testing::TestWithParam<SameRow> {};

TEST_P(ComparisonKey, DecidesWhetherTwoTextsAreOneShortcut) {
  const auto& row = GetParam();
  auto ka = combo_key(row.a);
  auto kb = combo_key(row.b);
  // `combo_key` gives no value for text that doesn't parse, so this check also covers the
  // unchecked dereferences of `ha` and `hb` below.
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka == *kb, row.same) << *ka << " / " << *kb;
  auto ha = parse_hotkey(row.a);
  auto hb = parse_hotkey(row.b);
  // The two notions of equality must agree, or a clash found by comparing keys could be missed
  // when comparing hotkeys.
  EXPECT_EQ(*ha == *hb, row.same);
}

// Equality is stricter than matching held keys. "lcmd+rcmd+v" equals "cmd+v" because 0x001 | 0x020
// is 0x021, but "lcmd+v" with 0x001 alone is a different shortcut, even though holding left cmd
// satisfies both.
INSTANTIATE_TEST_SUITE_P(
    Hotkey, ComparisonKey,
    ::testing::Values(SameRow{"option_and_opt", "Option+Shift+P", "Opt+Shift+P", true},
                      SameRow{"letter_case", "Option+Shift+P", "option+shift+p", true},
                      SameRow{"alt_and_order", "Alt+Shift+Space", "space+shift+opt", true},
                      SameRow{"both_sides_equal_side_less", "lcmd+rcmd+v", "cmd+v", true},
                      SameRow{"one_side_differs_from_side_less", "lcmd+v", "cmd+v", false},
                      SameRow{"left_and_right_differ", "lopt+e", "ropt+e", false},
                      SameRow{"different_key", "Opt+Shift+E", "Opt+Shift+K", false},
                      SameRow{"extra_modifier", "Opt+E", "Opt+Shift+E", false},
                      SameRow{"key_aliases", "ctrl+esc", "Control+Escape", true},
                      SameRow{"modifier_only_vs_key", "ctrl+opt", "ctrl+opt+space", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyComparisonKey, IsLowerCaseDisplayAndNoneForUnparsable) {
  EXPECT_EQ(combo_key("Cmd+Ctrl+V"), "ctrl+cmd+v");
  EXPECT_EQ(combo_key("section"), "\u00a7");
  // Unusable text gives no value rather than an empty key, so two invalid texts aren't taken for
  // one shortcut by comparing empty strings.
  EXPECT_EQ(combo_key(""), std::nullopt);
  EXPECT_EQ(combo_key("cmd+nope"), std::nullopt);
}

TEST(HotkeyComparisonKey, NoTwoDifferentHotkeysShareOne) {
  // Lower-casing could make two display names the same, so every key is formatted with the same
  // modifier and all results go into one set.
  std::set<std::string> keys;
  for (const auto& row : key_table())
    EXPECT_TRUE(keys.insert(normalise_combo(Hotkey{Modifiers::Ctrl, row.key})).second) << row.name;
  // Ctrl on its own is added to the same set, so it must not share its text with any combination
  // of ctrl and a key.
  EXPECT_TRUE(keys.insert(normalise_combo(Hotkey{Modifiers::Ctrl, std::nullopt})).second);
}

// An unordered set finds an element only if equal values have equal hashes. The lookup uses
// another order and another alias, yet both texts parse to the same bits and key.
TEST(HotkeyHash, EqualHotkeysHashAlike) {
  std::unordered_set<Hotkey> set;
  set.insert(*parse_hotkey("cmd+a"));
  EXPECT_TRUE(set.contains(*parse_hotkey("A+Command")));
  // The misses rest on inequality and not on distinct hashes, as a hash collision would still be
  // settled by comparing the values.
  EXPECT_FALSE(set.contains(*parse_hotkey("lcmd+a")));
  EXPECT_FALSE(set.contains(*parse_hotkey("cmd")));
}

struct KeycodeRow {
  const char* name;
  std::uint16_t code;
  // No value means that the code doesn't name a key, which includes codes belonging to modifiers.
  std::optional<Key> key;
};
void PrintTo(const KeycodeRow& row, std::ostream* os) { *os << row.name; }

class Keycode : public ::testing::TestWithParam<KeycodeRow> {};

TEST_P(Keycode, MapsToKey) { EXPECT_EQ(key_from_keycode(GetParam().code), GetParam().key); }

// Codes 54, 56 and 63 belong to right cmd, left shift and fn, so they give no key. Caps lock at 57
// does give one, because it is treated as a key and not as a modifier. Codes next to gaps, the one
// just above 176 and the largest 16-bit value check that the lookup stays within its range.
INSTANTIATE_TEST_SUITE_P(
    Hotkey, Keycode,
    ::testing::Values(KeycodeRow{"a", 0, Key::A}, KeycodeRow{"s", 1, Key::S}, KeycodeRow{"space", 49, Key::Space},
                      KeycodeRow{"escape", 53, Key::Escape}, KeycodeRow{"f1", 122, Key::F1},
                      KeycodeRow{"up", 126, Key::Up}, KeycodeRow{"section", 10, Key::Section},
                      KeycodeRow{"dictation", 176, Key::Dictation}, KeycodeRow{"caps_lock", 57, Key::CapsLock},
                      KeycodeRow{"unmapped_52", 52, std::nullopt}, KeycodeRow{"right_cmd_54", 54, std::nullopt},
                      KeycodeRow{"left_shift_56", 56, std::nullopt}, KeycodeRow{"fn_63", 63, std::nullopt},
                      KeycodeRow{"unmapped_66", 66, std::nullopt}, KeycodeRow{"unmapped_127", 127, std::nullopt},
                      KeycodeRow{"unmapped_175", 175, std::nullopt}, KeycodeRow{"above_176", 177, std::nullopt},
                      KeycodeRow{"largest", 0xFFFF, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyKeycode, EachKeyArrivesFromOneCodeAndKeysWithoutCodeNever) {
  std::set<Key> reached;
  // The counter is wider than a key code on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would never end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code)
    if (auto k = key_from_keycode(static_cast<std::uint16_t>(code))) {
      // Fails if a second code leads to a key that was already reached.
      EXPECT_TRUE(reached.insert(*k).second);
    }
  // A negative `keycode` in the table marks a key that no code produces, so the table and the
  // lookup are checked against each other in both directions.
  for (const auto& row : key_table()) EXPECT_EQ(reached.contains(row.key), row.keycode >= 0) << row.name;
  // 17 keys have no code. The number has to be changed along with the table when such a key is
  // added or removed.
  EXPECT_EQ(reached.size(), kKeyCount - 17);
}

struct MatchRow {
  const char* name;
  // In `wanted`, both side bits of a family mean that either side will do, while in `held` they
  // mean that both keys are down.
  std::uint32_t wanted;
  std::uint32_t held;
  bool matches;
};
void PrintTo(const MatchRow& row, std::ostream* os) { *os << row.name; }

class Match : public ::testing::TestWithParam<MatchRow> {};

TEST_P(Match, HeldModifiers) {
  EXPECT_EQ(modifiers_match(Modifiers{GetParam().wanted}, Modifiers{GetParam().held}), GetParam().matches);
}

// Each family is judged separately. Wanted 0x063 is cmd and shift without sides, so held 0x041,
// left cmd with right shift, matches, but 0x051 adds Fn and fails. A wanted side must itself be
// down, and the other side may be down too: 0x001 accepts 0x021 but not 0x020. A family that is
// held but not wanted fails, as 0x021 against 0x003 shows. With nothing wanted, holding nothing
// matches.
INSTANTIATE_TEST_SUITE_P(
    Hotkey, Match,
    ::testing::Values(MatchRow{"fn_differs", 0x063, 0x051, false},
                      MatchRow{"left_cmd_right_shift", 0x063, 0x041, true},
                      MatchRow{"left_opt_wanted_right_held", 0x008, 0x100, false},
                      MatchRow{"side_less_left_held", 0x021, 0x001, true},
                      MatchRow{"side_less_right_held", 0x021, 0x020, true},
                      MatchRow{"side_less_both_held", 0x021, 0x021, true},
                      MatchRow{"left_wanted_both_held", 0x001, 0x021, true},
                      MatchRow{"left_wanted_right_only", 0x001, 0x020, false},
                      MatchRow{"right_wanted_right_held", 0x020, 0x020, true},
                      MatchRow{"unnamed_family_held", 0x021, 0x003, false},
                      MatchRow{"nothing_wanted_nothing_held", 0, 0, true},
                      MatchRow{"fn_wanted_and_held", 0x010, 0x010, true},
                      MatchRow{"fn_wanted_not_held", 0x010, 0, false},
                      MatchRow{"side_less_none_held", 0x084, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorRow {
  const char* name;
  HotkeyError error;
  // The complete text, so a change to the fixed wording or to the detail inserted into it is
  // noticed.
  std::string text;
};
void PrintTo(const ErrorRow& row, std::ostream* os) { *os << row.name; }

class ErrorText : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(ErrorText, Displays) { EXPECT_EQ(GetParam().error.message(), GetParam().text); }

// Errors that take an argument add it to fixed wording, and an id is written with its type name,
// as in "HotkeyId(7)". The accessibility and event tap texts are also what a failed
// `KeyboardTap::start` reports, so changing their wording affects the tests of the tap as well.
INSTANTIATE_TEST_SUITE_P(
    Hotkey, ErrorText,
    ::testing::Values(
        ErrorRow{"io", HotkeyError::io("broken pipe"), "IO error: broken pipe"},
        ErrorRow{"accessibility", HotkeyError::accessibility_denied(),
                 "Accessibility permission not granted. Please turn on assistive technologies in Settings > "
                 "Accessibility"},
        ErrorRow{"event_tap", HotkeyError::event_tap_create("no tap"), "Failed to create event tap: no tap"},
        ErrorRow{"run_loop", HotkeyError::run_loop_source(), "Failed to create run loop source"},
        ErrorRow{"not_found", HotkeyError::not_found(HotkeyId{7}), "Hotkey with id HotkeyId(7) not found"},
        ErrorRow{"already", HotkeyError::already_registered("Cmd+A"), "Hotkey already registered: Cmd+A"},
        ErrorRow{"loop", HotkeyError::event_loop_not_running(), "Event loop not running"},
        ErrorRow{"timeout", HotkeyError::timed_out(), "Operation timed out"},
        ErrorRow{"recording", HotkeyError::recording_failed(), "Failed to start recording"},
        ErrorRow{"platform", HotkeyError::platform("x"), "Platform error: x"},
        ErrorRow{"empty", HotkeyError::empty(), "Hotkey cannot be empty (must have at least a key or modifiers)"},
        ErrorRow{"format", HotkeyError::invalid_format("y"), "Invalid hotkey format: y"},
        ErrorRow{"unknown_key", HotkeyError::unknown_key("z"), "Unknown key: z"},
        ErrorRow{"unknown_modifier", HotkeyError::unknown_modifier("w"), "Unknown modifier: w"},
        ErrorRow{"mutex", HotkeyError::mutex_poisoned(), "Internal error: Mutex poisoned"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorbellix::hotkey::keyhook

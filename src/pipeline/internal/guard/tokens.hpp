#pragma once
// The words the clean-up guard compares, and the keys that let one word meet its forms in other
// scripts. The tokeniser folds case and ё, keeps digit groups (1 000) together, cuts words where the
// script changes, makes every CJK character a word, maps Cyrillic renderings of developer words to
// English and folds English and Russian number words into digits, so "twenty five", "двадцать пять"
// and "25" are one word. Pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::pipeline::guard {

struct GuardToken {
  std::string text;        // folded
  std::size_t start = 0;   // byte offset of the first source character
  std::size_t end = 0;     // byte offset past the last source character
  bool operator==(const GuardToken&) const = default;
};

enum class WordScript : std::uint8_t {
  Cyrillic = 0,
  Latin = 1,
  Arabic = 2,
  Cjk = 3,
  Hangul = 4,
  Devanagari = 5,
  None = 255,
};

struct GuardWord {
  std::string text;
  std::optional<std::string> key;        // consonant key of more than two characters
  std::optional<std::string> loose_key;  // the key with dж read as g, at least two characters
  std::size_t start = 0;
  std::size_t end = 0;
  WordScript script = WordScript::None;
};

enum class NumberKind : std::uint8_t { Unit, Teen, Tens, Hundreds, Hundred, Scale };

struct NumberWord {
  NumberKind kind;
  std::uint64_t value;
};

// The item of a list line ("- x", "* x", "• x", "3. x", "3) x"; the marker alone gives an empty
// item), or none for any other line.
std::optional<std::string_view> strip_list_marker(std::string_view line);
// The line with its list marker blanked out by spaces (the whole line when the item is empty);
// any other line unchanged. The byte length never changes.
std::string blank_list_marker(std::string_view line);

std::vector<GuardToken> tokenize(std::string_view text);
// Without ordinal words (and a "в"/"во" before a Russian one) and without "number" + digits.
std::vector<GuardToken> drop_list_words(std::vector<GuardToken> tokens);
std::vector<std::string> item_words(std::string_view text);

std::optional<NumberWord> number_word(std::string_view text);
std::optional<std::string_view> developer_alias(std::string_view token_text);

// The class shared by every classified letter of the text, or None.
WordScript script_of(std::string_view text);
WordScript script_of_char(char32_t c);
// Maps a lower-case Latin or Cyrillic word into one shared consonant alphabet (kubernetes and
// кубернетес both give kbrnts); runs of one key character collapse.
std::string consonant_key(std::string_view text, WordScript script);

GuardWord word_record(const GuardToken& token);
GuardWord join_records(const GuardWord& first, const GuardWord& second);

bool is_ascii_digits(std::string_view text);  // non-empty and all ASCII digits

}  // namespace vorbellix::pipeline::guard

#pragma once
// What counts as a value when a speaker corrects one value by another (*at five, I mean at six*,
// *三点，不对，四点*): number and time words in many languages, Chinese and Japanese numerals with a
// counter and weekdays, the prepositions and articles that may stand before a value, and the test
// whether the words around a correction cue are values of the same kind.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dictionary/disfluency/tokens.hpp"

namespace vorbellix::dictionary::disfluency {

enum class CjkValueKind { Count, JapaneseWeekday, ChineseWeekday };

struct CjkValue {
  CjkValueKind kind;
  std::string_view marker;  // the counter for Count, the prefix for ChineseWeekday, else empty
  std::size_t length;       // bytes of the text the value covers
};

// The prepositions and articles of the language's rows (with no language English, then Russian).
std::vector<std::string_view> prepositions_for(std::optional<std::string_view> language);

bool is_number_word(std::string_view word);
bool is_number_at(std::span<const Token> tokens, std::size_t index);
// `folded` is a word's comparison key.
bool is_time_word(std::string_view folded);
// The word is a stem followed by one of the Turkish case endings (or by nothing).
bool has_turkish_stem(std::string_view word, std::span<const std::string_view> stems);

// A numeral with a counter, a Japanese weekday or a Chinese weekday at the start of the text.
std::optional<CjkValue> parse_cjk_value(std::string_view text);
// The last value of the same kind in the text, as [start, end) byte offsets.
std::optional<std::pair<std::size_t, std::size_t>> find_cjk_value(std::string_view text, const CjkValue& value);

// The word just before a cue (at word position s - 1) and the words after it (s + n on) are values
// of one kind: numbers, time words, two names, or CJK values of the same kind.
bool is_value_restatement(std::span<const Token> tokens, std::span<const std::size_t> positions, std::size_t s,
                          std::size_t n, std::optional<std::string_view> language);

}  // namespace vorbellix::dictionary::disfluency

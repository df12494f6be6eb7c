#pragma once
// How much of a text is written in each script: words of the alphabets, characters of Chinese
// and Japanese writing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbellix::meeting::lines {

struct ScriptCounts {
  std::uint64_t latin = 0;
  std::uint64_t cyrillic = 0;
  std::uint64_t han = 0;
  std::uint64_t kana = 0;
  std::uint64_t hangul = 0;
  std::uint64_t arabic = 0;
  std::uint64_t devanagari = 0;
  bool operator==(const ScriptCounts&) const = default;
};

// Han and kana count every character; latin, cyrillic, hangul, arabic and devanagari count runs of
// their characters, broken by another script or by a character that is neither a letter nor a
// digit (the Arabic vowel marks keep a run going).
ScriptCounts count_scripts(std::string_view text);

// The count of one script class ("latin", "cyrillic", "cjk", "hangul", "arabic", any other text
// devanagari); cjk weighs han and kana characters as two thirds of a word each, rounded up.
std::uint64_t script_count(const ScriptCounts& counts, std::string_view script);

// The English name of the text's language ("English", "Japanese", ...) from its dominant script and,
// for Latin and Cyrillic text, from votes of common words; none for a text too short or undecided.
std::optional<std::string> detect_language(std::string_view text);
// The language of a text whose dominant script is not Latin, however short; none otherwise.
std::optional<std::string> non_latin_language(std::string_view text);
// "cjk": Japanese with any kana, else Chinese; "hangul", "arabic", "devanagari": Korean, Arabic,
// Hindi; "cyrillic": the Russian-or-Ukrainian vote; anything else none.
std::optional<std::string> language_for_script(std::string_view script, std::uint64_t kana, std::string_view text);
// The nine Latin-script languages with their stop-word votes, most votes first (ties in table order).
std::vector<std::pair<std::string, std::uint64_t>> latin_language(std::string_view text);
// "Russian" or "Ukrainian" by distinctive letters and listed words; none on a tie.
std::optional<std::string> cyrillic_language(std::string_view text);
// How many words of the text (repeats included) are in the list.
std::uint64_t cyrillic_votes(std::string_view text, const std::vector<std::string_view>& words);

}  // namespace vorbellix::meeting::lines

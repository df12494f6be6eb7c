#pragma once
// How much of a text is written in each script: words of the alphabets, characters of Chinese
// and Japanese writing.
#include <cstdint>
#include <string_view>

namespace vorbellix::meeting::language {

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

}  // namespace vorbellix::meeting::language

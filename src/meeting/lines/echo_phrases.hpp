#pragma once
// The other side's words that come back through the microphone: runs of words (or, in a text of
// one or two words, of characters) that a microphone line shares with the other side's lines, and
// the line without them. Pure text work.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::meeting::lines {

// Shared runs shorter than these are chance, not echo.
inline constexpr std::size_t kEchoRunWords = 4;
inline constexpr std::size_t kEchoRunChars = 6;

struct PhraseCoverage {
  std::vector<bool> mask;  // one flag per unit of the text: inside a shared run
  bool word_mode = false;  // the text has three words or more
};

// The unit's letters and digits, lower-cased; empty when it has none (and then it matches nothing).
std::string normalise_unit(std::string_view unit);

// The normalised units of a text: its words in word mode, else its characters other than white
// space; empty results stay, so the units line up with the text's own.
std::vector<std::string> phrase_units(std::string_view text, bool word_mode);

PhraseCoverage find_phrases(std::string_view text, std::span<const std::string> phrases);

// The text without its covered units (words joined by single spaces; characters joined with no
// space at all), trimmed; none when fewer than two letters or digits would be left.
std::optional<std::string> remove_phrases(std::string_view text, std::span<const std::string> phrases);

}  // namespace vorbellix::meeting::lines

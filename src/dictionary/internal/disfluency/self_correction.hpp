#pragma once
// Self-corrections that rules can settle: *send it to John, sorry, to Mary* keeps *to Mary*;
// *明天下午三点，不对，四点* keeps *明天下午四点*. Everything less clear is left as spoken.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/disfluency/tokens.hpp"

namespace vorbellix::dictionary::disfluency {

enum class CueKind : std::uint8_t { Explicit = 0, Interruption = 1, Restatement = 2 };

struct CorrectionCue {
  std::string_view phrase;  // lower case, words separated by single spaces
  CueKind kind;
  bool never_applied = false;
};

// The spoken cues of the rows the language selects (with no language "en" then "ru"), longest
// first by characters, table order kept among equal lengths.
std::vector<CorrectionCue> corrections_for(std::optional<std::string_view> language);

bool is_negation(std::span<const Token> tokens, std::size_t index);
bool is_capitalised_name(std::span<const Token> tokens, std::size_t index);

// The Chinese or Japanese corrections of a number, time, date or weekday; `base` is "zh" or "ja".
std::string apply_cjk_corrections(std::string_view text, std::string_view base);
// The corrections framed by a spoken cue between commas: *reparandum, cue, correction*.
std::string apply_spoken_corrections(std::string_view text, std::optional<std::string_view> language);

}  // namespace vorbellix::dictionary::disfluency

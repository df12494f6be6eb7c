#pragma once
// The small passes of the rule order: space collapse and sentence capitals.
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::dictionary::formatting {

// Runs of spaces become one space, a space before a line feed goes, white space is trimmed at both
// ends. Tabs, no-break spaces and line feeds are kept.
std::string collapse_spaces(std::string_view text);

// The first letter of the text and of every sentence in upper case (Turkic casing for tr and az, or
// without a language for a text with Turkish letters). A full stop, "!" or "?" opens a sentence only
// when white space follows and no abbreviation ends there; a line feed, "。", "！" or "？" at once.
std::string capitalize_sentences(std::string_view text, std::optional<std::string_view> language);

// The text ends with a full stop after an initial or a known abbreviation ("e.g.", "dr.", "т.е.").
bool ends_with_abbreviation(std::string_view text);

}  // namespace vorbellix::dictionary::formatting

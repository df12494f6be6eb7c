#pragma once
// The last look at a decoded stretch before it becomes a meeting line: prompt echo and repetition
// loops cut, lines in a script their language does not use dropped, empty lines and short filler
// phrases (a lone "thank you", subtitle credits a model invents over silence) dropped. Also the
// script of a language and the script a text is mostly written in.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "meeting/live/transcribe_types.hpp"

namespace vorbellix::meeting::live {

enum class ScriptClass : std::uint8_t { Latin, Cyrillic, Cjk, Hangul, Arabic, Devanagari };

// "latin", "cyrillic", "cjk", "hangul", "arabic", "devanagari".
std::string_view script_class_name(ScriptClass script);

// By the base subtag (before the first "_" or "-"), compared exactly; a tag the table does not list
// is latin.
ScriptClass script_of_language(std::string_view tag);

// The script with the most words; latin counts half (rounded up) when another script is present,
// since names and loan words come out in Latin letters in any language. None for a text without
// letters of these scripts.
std::optional<ScriptClass> dominant_script(std::string_view text);

// The text's letters, digits and white space, lower-cased, words joined by single spaces.
std::string line_normal_form(std::string_view text);

// Texts a model writes over silence or noise, in line normal form; dropped when the stretch is
// shorter than 4 s.
inline constexpr std::int64_t kFillerMaxMs = 3999;
extern const std::array<std::string_view, 39> kFillerPhrases;

std::optional<TranscribedLine> check_line(std::string_view text, std::span<const std::string> terms,
                                          std::int64_t duration_ms, const std::optional<std::string>& language,
                                          std::uint8_t engine);

}  // namespace vorbellix::meeting::live

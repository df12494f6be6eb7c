#pragma once
// The rule-based clean-up of spoken disfluency in a finished transcript: repeated words, doubled
// Chinese function words, self-corrections, filler phrases, the Russian and Ukrainian echo
// (*вот это вот*), and for Russian the letter ё. Deterministic; whatever it is not sure about stays.
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::dictionary::disfluency {

std::string remove_disfluencies(std::string_view text, std::optional<std::string_view> language);

// The single steps, each on the text the one before left.
std::string remove_repeated_words(std::string_view text, std::optional<std::string_view> language);
std::string collapse_chinese_doubles(std::string_view text);
std::string remove_echo(std::string_view text);

}  // namespace vorbellix::dictionary::disfluency

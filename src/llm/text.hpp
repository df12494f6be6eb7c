#pragma once
// Text helpers of the language-model layer: the English names of the languages prompts can target,
// the clipping of the user's writing samples to their word budget and the spoken-code test.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::llm {

inline constexpr std::size_t kWritingSamplesBudget = 1500;

// The English name of the language of a code ("pt-BR" is Portuguese); none for a language part
// (the text before the first "-" or "_") that is not one of the known two-letter codes.
std::optional<std::string_view> language_name(std::string_view code);

// The longest beginning whose weighted word count stays within the budget, trimmed at both ends.
std::string clip_writing_samples(std::string_view text);

// The dictation names code symbols aloud ("dash", "camel case", "open paren", ...): one of the
// spoken-code phrases occurs in its lower-cased form with no letter or digit right before or after.
bool has_spoken_code(std::string_view text);

}  // namespace vorbellix::llm

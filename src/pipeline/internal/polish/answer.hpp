#pragma once
// Post-processing of a language model's answer before it replaces the speaker's text: an added
// heading or closing line goes, a greeting line is followed by a capital, spoken lists are laid
// out, dictionary spellings come back, and the guard has the last word.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace vorbellix::pipeline::polish {

// The four built-in cleaning transforms ("clean", "casual", "technical", "professional_email").
bool in_cleanup_family(const settings::Transform& transform);
// The same four ids, built-in or not.
bool is_cleanup_id(std::string_view id);

// A first line ending in a colon that the speaker mostly did not say, followed by more text.
std::string drop_added_heading(std::string_view answer, std::string_view input);
// A last paragraph of one to four words, none of them spoken and not a list item.
std::string drop_added_ending(std::string_view answer, std::string_view input);
// A short first paragraph ending in a comma (a greeting) is followed by a capital.
std::string capital_after_greeting(std::string_view answer);

// The text to use in place of `input`, or none when the answer is refused (by the guard, or blank).
// `input` is the whole text the clean-up was given; `seen` the part of it the model was sent
// (equal to `input` unless it was cut to the word budget).
std::optional<std::string> post_process(std::string_view answer, std::string_view input, std::string_view seen,
                                        const settings::Transform& transform, const settings::Settings& settings,
                                        std::span<const std::string> domain_terms);

}  // namespace vorbellix::pipeline::polish

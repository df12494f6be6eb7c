#pragma once
// Spoken enumerations turned into bulleted lists: "the ingredients are flour, sugar and eggs" or a
// lead-in ending in a colon followed by the items. A list is made only when a word announces it,
// there are at least three short, parallel items and nothing offers a choice.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::dictionary::formatting {

// The items of an enumeration: the pieces between "," and ";", trimmed, with the conjunction
// before the last item taken off and the last piece split at its conjunction.
std::vector<std::string_view> split_spoken_items(std::string_view text);

// Some word of the text offers a choice ("or", "oder", "ли", ...).
bool has_or_word(std::string_view text, std::optional<std::string_view> language);

// Two passes: lists after a colon whose lead-in names a list, then lists inside a sentence after a
// gathering verb or a list word. The items keep their spoken case and wording. Texts without a
// colon or a comma come back unchanged.
std::string join_spoken_lists(std::string_view text, std::optional<std::string_view> language);

}  // namespace vorbellix::dictionary::formatting

#pragma once
// Whether a run of short phrases is a real list or a sentence cut into pieces: none of the items
// opens like a clause, none holds a word for "or", and either all or none of them start with an
// action verb. Shared by the spoken-list pass and the list check of the clean-up guard.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::dictionary::formatting {

// A word unchanged when it has at least two letters and no lower-case character (NASA, API),
// otherwise in lower case.
std::string normalize_list_word(std::string_view word);

// The next word (a run of word characters) at or after byte `cursor`, which moves past it; none at
// the end of the text.
std::optional<std::string_view> next_word(std::string_view text, std::size_t& cursor);

// The words of a text in order, each through `normalize_list_word`.
std::vector<std::string> split_words_owned(std::string_view text);

// or, ou, lub, oder, albo, или, either, oppure, либо; and o unless the language is Portuguese.
bool is_or_word(std::string_view word, std::optional<std::string_view> language);

// The word ends with ar, er, ir or ír and has at least two characters more than that ending.
bool ends_with_infinitive(std::string_view word);

// The item (its normalised words) begins with a verb: "to" and another word, an action verb, a
// Russian verb form, a Romance infinitive (with an attached pronoun) or a common English verb.
bool starts_with_action_verb(std::span<const std::string> words, std::optional<std::string_view> language);

// The items are alike enough to be a list.
bool items_form_list(std::span<const std::string_view> items, std::optional<std::string_view> language);

// The gathering verbs: a list of things follows them. The spoken-list pass reads them too.
std::span<const std::string_view> action_verbs();

}  // namespace vorbellix::dictionary::formatting

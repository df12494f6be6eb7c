#pragma once
// Finding dictionary words in a text: whole-word spans, a case-insensitive character comparison
// that treats the Turkish dotted and dotless i as one letter, the replacement pass with its
// carry-over of the spoken capitalisation, and the term lookups that the term counts and the
// clean-up of model output use.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/types.hpp"

namespace vorbellix::dictionary {

// The span [start, start + length) stands as a whole word: neither end continues a word into its
// neighbour. False for an empty span. Both ends must lie on character boundaries.
bool word_boundary_at(std::string_view text, std::size_t start, std::size_t length);

// Case-insensitive comparison of a text character with a pattern character.
bool chars_match(char32_t text_char, char32_t pattern_char);

// Length in the text's bytes of a match of `pattern` starting at byte `pos`, character by
// character with `chars_match`; none when it does not match there.
std::optional<std::size_t> match_at(std::string_view text, std::size_t pos, std::string_view pattern);

// Applies the pairs in list order, each over the whole result of the one before, at whole-word
// matches only; counts the replacements that changed the text byte for byte.
PassResult apply_replacements(std::span<const ReplacementPair> pairs, std::string_view text);

struct TermUse {
  std::string term;
  std::size_t count = 0;
  bool operator==(const TermUse&) const = default;
};

// Each distinct, non-blank term with the number of whole-word places (overlaps included) where
// the text says it; terms that never occur are left out.
std::vector<TermUse> terms_used_in(std::span<const Term> terms, std::string_view text);

// The pairs whose target holds no source of the list as a whole word: applying them to text that
// may already hold their results cannot fire again.
std::vector<ReplacementPair> safe_replacements(std::span<const ReplacementPair> pairs);

// The trimmed terms of at least 3 characters with a capital letter that the text already spells
// with the dictionary's exact capitalisation, as a whole word.
std::vector<std::string> terms_spelled_in(std::span<const Term> terms, std::string_view text);

// The trimmed terms of more than two characters with a capital letter that the spoken text holds
// anywhere when case is ignored (ё as е): the terms a model's answer must spell as the dictionary
// does.
std::vector<std::string> replace_in_model_output(std::span<const Term> terms, std::string_view spoken);

// Every whole-word occurrence of each term that differs only in case (ё as е, İ as i) is written as
// the term; longer terms go first, so a term inside a longer one never splits it.
std::string respell_terms(std::string_view text, std::vector<std::string> terms);

// Stable sort by character count, longest first.
void sort_longest_first(std::vector<std::string>& texts);

}  // namespace vorbellix::dictionary

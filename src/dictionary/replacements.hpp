#pragma once
// The two dictionary passes every transcript goes through before the rule passes: the user's
// replacements (term variants and fixed replacements) and the repair of Latin-script terms that a
// recogniser wrote in Cyrillic letters.

#include <string_view>
#include <vector>

#include "dictionary/types.hpp"

namespace vorbellix::dictionary {

// One (variant, term) pair per variant of each term, then one (from, to) pair per replacement,
// stably sorted by the character count of `from`, longest first. The pairs borrow the dictionary.
std::vector<ReplacementPair> replacement_list(const Dictionary& dictionary);

// The dictionary's replacement list applied to the text when the dictionary is enabled.
PassResult apply_dictionary(std::string_view text, const Dictionary& dictionary);

// Puts a dictionary term with a capital letter in place of the Cyrillic spelling of it
// (джаваскрипт for JavaScript), over windows of one to three words.
PassResult apply_terms(std::string_view text, const Dictionary& dictionary);

}  // namespace vorbellix::dictionary

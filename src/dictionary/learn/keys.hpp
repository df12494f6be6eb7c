#pragma once
// Word keys that compare a word across spellings and scripts: a Latin transliteration key, its
// consonant skeleton and a normalised edit distance. The term repair of Cyrillic transcripts and
// the learning of corrections from the user's edits share them.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorbellix::dictionary::learn {

// `fold_key` of the text, then per character: ASCII letters and digits stay (c and q become k,
// w becomes v, x becomes ks); Cyrillic letters take their Latin spelling (ж zh, щ sch, я ya, ...)
// and the other Cyrillic characters (ь, ъ, ...) are dropped; letters and digits of other scripts
// stay; everything else is dropped.
std::string translit_key(std::string_view text);

// The text without a, e, i, o, u and y, skipping every character equal to the one kept just before
// it, so runs of one consonant collapse, also across removed vowels.
std::string consonant_skeleton(std::string_view text);

// Character edit distance: insert, delete and substitute each cost 1.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

// `edit_distance` divided by the character length of the longer text; 0 when both are empty.
double edit_distance_ratio(std::string_view x, std::string_view y);

}  // namespace vorbellix::dictionary::learn

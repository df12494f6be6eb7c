#pragma once
// An FTS5 auxiliary function for substring searches through a trigram index, where each trigram of
// a text is a token at its character's position: whether a row holds some trigrams of a search at
// the search's own distances from each other, which NEAR only bounds from above.
#include "db/connection.hpp"

namespace vorbellix::db {

// Makes "phrases_at" known to the connection's FTS5. phrases_at(<table>, offsets) is 1 when one
// column of the current row holds every phrase of the match expression, each at its offset from one
// common start (`offsets`: a text of integers separated by spaces, one a phrase in the order of the
// expression), and 0 otherwise. A row of one phrase, or a text naming fewer offsets than there are
// phrases, is 1: the function narrows nothing it cannot place.
[[nodiscard]] Status add_phrases_at_function(Connection& conn);

}  // namespace vorbellix::db

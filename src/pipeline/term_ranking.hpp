#pragma once
// The ranking of the dictionary terms by use, read from the history's term counts.
#include "db/connection.hpp"
#include "dictionary/prompt_terms.hpp"

namespace vorbellix::pipeline {

// Reads "SELECT term, uses FROM term_uses" into the slot's ranking and logs how many were counted;
// a failure is logged and leaves the previous ranking in place.
void dictionary_term_ranking(db::Connection& history, dictionary::TermRankingSlot& slot);

}  // namespace vorbellix::pipeline

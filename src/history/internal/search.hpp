#pragma once
// The trigram index of the dictation texts and the searched page of the history view that stands
// on it. `entries_fts` is an external-content FTS5 table over entries.raw_text and
// entries.polished_text (rowid = entries.id), kept current by three triggers on `entries`.
//
// The index only narrows the candidates: every row it names is checked again with the same LIKE
// as the plain scan, so a search answers exactly what the scan would. Its case folding (Unicode)
// is wider than LIKE's (ASCII letters only), which can add candidates but never lose one.
#include <cstdint>
#include <string_view>
#include <vector>

#include "history/db.hpp"
#include "history/entries.hpp"

namespace vorbellix::history {

// Valid UTF-8 of at least three characters without NUL: the index can find it (a trigram needs
// three characters).
bool indexable_search(std::string_view search);
// Valid UTF-8 of one or two characters without NUL: the index's terms that start with it, and the
// indexes of the texts' last characters, can find it.
bool short_searchable(std::string_view search);

// How a search walks the rows; the defaults are what the history view uses, the rest lets tests
// take each path on purpose.
struct SearchTuning {
  // Ask the indexes for candidates when the search is indexable or short; otherwise scan every row.
  bool use_index = true;
  // First the plain scan is asked for the page among the newest rows, this many times offset +
  // limit of them (at most a thousand): a text in one row of that many fills the page there.
  std::uint32_t scan_first = 4;
  // The rarest trigrams are asked of the index together (up to three) until the rows estimated to
  // hold them all, taken as independent, are this few: one more trigram is then not worth its rows.
  double few_candidates = 64;
  // The index's candidates hold those trigrams at the distances the search puts between them, not
  // only near each other (NEAR alone when false).
  bool exact_distances = true;
  // The index gives way to the scan for the ids not yet walked once it has named at least this
  // many candidates and they are more than `candidate_share` of the ids walked: reading rows one
  // by one through the index then costs more than reading them in order.
  std::int64_t min_candidates = 512;
  double candidate_share = 0.5;
};

// The page of entries whose raw or polished text contains `search` (ASCII letters in any case),
// exactly as the plain scan orders (created_at, then id, descending) and pages it.
//
// The rows are walked from the largest id down, the newest ones first and then through the index's
// candidates when the search is indexable, until offset + limit matches are found. Rows are stored
// roughly in created_at order, so those matches usually are the page; the rows with a smaller id
// that are newer than the last of them (synced or imported out of date order) are then read
// through the created_at index, which in a history stored in order tells at once that there are
// none. A text that no row holds ends at the index's first look-up; a rare one costs a walk of its
// few candidates.
[[nodiscard]] Result<std::vector<HistoryEntry>> search_rows(HistoryDb& h, std::string_view search, std::uint32_t limit,
                                                            std::uint32_t offset, const SearchTuning& tuning = {});

}  // namespace vorbellix::history

namespace vorbellix::history::db {

// Makes the index and its triggers when the file has none, filling it from the rows already
// stored, all in one transaction; a file that has them is left alone.
[[nodiscard]] Result<void> ensure_search_index(sqlite::Connection& conn);

}  // namespace vorbellix::history::db

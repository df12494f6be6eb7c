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

// The page of entries whose raw or polished text contains `search`, as the plain scan orders and
// pages it. The newest `window` rows are scanned first; only when they hold fewer than
// offset + limit matches is the index asked, so a text found in many rows costs a short scan and
// a rare one a short index look-up. The index is asked for the rows holding the text's three
// rarest trigrams; when even the rarest is in many rows (a rare phrase of common words), the whole
// table is scanned as before. `search` must be indexable.
[[nodiscard]] Result<std::vector<HistoryEntry>> search_rows(HistoryDb& h, std::string_view search, std::uint32_t limit,
                                                            std::uint32_t offset, std::int64_t window);

// The scan window for a page: wide enough that a text in more than one row in 20 fills the page
// from it. A text in none is what a wider window costs most: it reads the whole window before the
// index answers (at 100,000 rows, a window of 100 rows a match took 5-8 ms of such a search, 20 takes
// about 0.6 ms).
std::int64_t scan_window(std::uint32_t limit, std::uint32_t offset);

}  // namespace vorbellix::history

namespace vorbellix::history::db {

// Makes the index and its triggers when the file has none, filling it from the rows already
// stored, all in one transaction; a file that has them is left alone.
[[nodiscard]] Result<void> ensure_search_index(sqlite::Connection& conn);

}  // namespace vorbellix::history::db

// The trigram index of the dictation texts: a search through it answers exactly what the plain
// LIKE scan answers, on a randomized corpus and after the rows change under the triggers.
#include "history/internal/search.hpp"

#include <sqlite3.h>

#include <limits>
#include <random>

#include "db/transaction.hpp"
#include "fixture.hpp"

namespace vorbellix::history::testing {
namespace {

// Pieces the corpus is made of: ASCII in both cases, LIKE's wildcards and escape, FTS5's quote,
// and letters whose Unicode case folding differs from LIKE's ASCII-only folding.
const std::vector<std::string> kPieces = {
    "a", "b", "A", "B", "c", "C", "ab", "AB", " ", "  ", "%", "_", "\\", "\"", "'", "0", "1", "é", "É",
    "ß", "ẞ", "\u212A", "k", "K", "ı", "İ", "i", "I", "ö", "Ö", "日本", "🎤", "-", "*", "NEAR", "OR"};

std::string random_text(std::mt19937& rng, int min_pieces, int max_pieces) {
  std::uniform_int_distribution<int> count(min_pieces, max_pieces);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::string out;
  for (int n = count(rng); n > 0; --n) out += kPieces[piece(rng)];
  return out;
}

// Swaps the case of some ASCII letters: LIKE still matches them.
std::string flip_ascii_case(std::mt19937& rng, std::string text) {
  for (char& c : text) {
    if (rng() % 3 != 0) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

class Search : public HistoryFixture {
 protected:
  // The scan the index stands in for.
  std::vector<std::int64_t> scan_ids(const std::string& search, std::uint32_t limit, std::uint32_t offset) {
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(sqlite::query_all(
        conn(),
        "SELECT id FROM entries WHERE raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\' "
        "ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3",
        {"%" + like_literal(search) + "%", limit, offset},
        [&](const sqlite::Row& r) { ids.push_back(*r.get<std::int64_t>(0)); }));
    return ids;
  }
  static std::vector<std::int64_t> ids_of(const Result<std::vector<HistoryEntry>>& rows) {
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    if (rows)
      for (const auto& e : *rows) ids.push_back(e.id);
    return ids;
  }

  void fill(std::mt19937& rng, int rows) {
    // Few distinct times, so many rows tie on created_at and the id decides.
    std::uniform_int_distribution<int> minute(0, 40);
    auto tx = sqlite::Transaction::begin(conn());
    ASSERT_TRUE(tx);
    for (int i = 0; i < rows; ++i) {
      EntryRow r;
      r.created_at = utc_text(kNowMs - 60'000LL * minute(rng));
      r.raw_text = random_text(rng, 1, 12);
      if (rng() % 4 != 0) r.polished_text = random_text(rng, 1, 12);
      insert(r);
    }
    ASSERT_TRUE(tx->commit());
  }

  // Searches of one or two characters: pieces alone and in pairs, the ends of stored texts (where
  // no trigram starts with them), ASCII case flipped, and characters no row holds.
  std::vector<std::string> short_searches(std::mt19937& rng, int n) {
    std::vector<std::string> out = {"q", "zq", "Q", "\u017F", "\u00B5", "\"", "%", "_"};
    std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
    while (static_cast<int>(out.size()) < n) {
      std::string s = kPieces[piece(rng)];
      if (rng() % 2 == 0) s += kPieces[piece(rng)];
      if (rng() % 3 == 0) {
        const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % 250);
        auto text = sqlite::query_one(conn(), "SELECT raw_text FROM entries WHERE id = ?1", {id},
                                      [](const sqlite::Row& r) { return r.get<std::string>(0); });
        if (text && *text) s = (*text)->substr((*text)->size() - std::min<std::size_t>((*text)->size(), 1 + rng() % 2));
      }
      s = flip_ascii_case(rng, s);
      if (short_searchable(s)) out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> searches(std::mt19937& rng, int n) {
    std::vector<std::string> out;
    auto all = sqlite::query_one(conn(), "SELECT COUNT(*) FROM entries", {},
                                 [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
    const std::int64_t total = all && *all ? **all : 0;
    while (static_cast<int>(out.size()) < n) {
      std::string s;
      if (rng() % 3 == 0 || total == 0) {
        s = random_text(rng, 2, 4);
      } else {
        // A piece of a stored text, cut on byte boundaries (also inside a character).
        const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(total));
        auto text = sqlite::query_one(conn(), "SELECT raw_text FROM entries WHERE id = ?1", {id},
                                      [](const sqlite::Row& r) { return r.get<std::string>(0); });
        if (!text || !*text || (*text)->empty()) continue;
        const std::string& t = **text;
        const std::size_t from = rng() % t.size();
        s = flip_ascii_case(rng, t.substr(from, 3 + rng() % 6));
      }
      if (indexable_search(s)) out.push_back(s);
    }
    return out;
  }

  void expect_same_as_scan(std::mt19937& rng, int n) { expect_same_as_scan(searches(rng, n)); }
  void expect_same_as_scan(const std::vector<std::string>& searched) {
    struct Page {
      std::uint32_t limit, offset;
    };
    const Page pages[] = {{50, 0}, {1, 0}, {5, 3}, {3, 20}, {0, 0}};
    for (const std::string& s : searched) {
      for (const Page& p : pages) {
        const auto expected = scan_ids(s, p.limit, p.offset);
        for (const auto& [name, tuning] : kTunings) {
          EXPECT_EQ(ids_of(search_rows(h(), s, p.limit, p.offset, tuning)), expected)
              << "search \"" << s << "\" limit " << p.limit << " offset " << p.offset << " walk " << name;
        }
        EXPECT_EQ(ids_of(load_rows(h(), s, p.limit, p.offset)), expected) << "load_rows \"" << s << "\"";
      }
    }
  }

  // Each way through the rows: the newest rows and then the index as the history view uses it,
  // with as many trigrams NEAR each other as it takes (at the search's own distances, or only
  // near), the index alone from the top to its end, the index giving way to the scan at its first
  // candidate, and the scan alone.
  static inline const std::pair<const char*, SearchTuning> kTunings[] = {
      {"chosen", SearchTuning{}},
      {"three trigrams", SearchTuning{.use_index = true, .few_candidates = 0}},
      {"three trigrams near", SearchTuning{.use_index = true, .few_candidates = 0, .exact_distances = false}},
      {"index alone", SearchTuning{.use_index = true, .scan_first = 0, .min_candidates = std::numeric_limits<std::int64_t>::max()}},
      {"index then scan", SearchTuning{.use_index = true, .scan_first = 0, .min_candidates = 1, .candidate_share = 0}},
      {"scan", SearchTuning{.use_index = false}},
  };
};

TEST_F(Search, AnswersWhatTheScanAnswersOnARandomCorpus) {
  std::mt19937 rng(20261215);
  fill(rng, 250);
  expect_same_as_scan(rng, 16);
}

// One or two characters: the index's terms that start with them and the texts' last characters name
// the candidates, including for texts that end in the search or are no longer than it.
TEST_F(Search, ShortSearchesAnswerWhatTheScanAnswers) {
  std::mt19937 rng(20261218);
  fill(rng, 250);
  insert(EntryRow{.raw_text = "q"});
  insert(EntryRow{.raw_text = "xzQ", .polished_text = "zq"});
  expect_same_as_scan(short_searches(rng, 24));
}

TEST_F(Search, StaysExactWhileRowsAreEditedAndDeleted) {
  std::mt19937 rng(7);
  fill(rng, 300);
  auto tx = sqlite::Transaction::begin(conn());
  ASSERT_TRUE(tx);
  for (int i = 0; i < 120; ++i) {
    const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % 300);
    switch (rng() % 4) {
      case 0: ASSERT_TRUE(sqlite::execute(conn(), "DELETE FROM entries WHERE id = ?1", {id})); break;
      case 1:
        ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET raw_text = ?2 WHERE id = ?1", {id, random_text(rng, 1, 8)}));
        break;
      case 2: ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET polished_text = NULL WHERE id = ?1", {id})); break;
      default:
        ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET polished_text = ?2, mode_id = 'x' WHERE id = ?1",
                                    {id, random_text(rng, 1, 8)}));
    }
  }
  ASSERT_TRUE(tx->commit());
  fill(rng, 50);
  expect_same_as_scan(rng, 8);
  // The index is sound by FTS5's own check: it holds exactly the stored texts.
  EXPECT_TRUE(sqlite::execute(conn(), "INSERT INTO entries_fts (entries_fts, rank) VALUES ('integrity-check', 1)"));
  ASSERT_TRUE(sqlite::execute(conn(), "DELETE FROM entries"));
  EXPECT_EQ(ids_of(search_rows(h(), "abc", 50, 0)), std::vector<std::int64_t>{});
  EXPECT_TRUE(sqlite::execute(conn(), "INSERT INTO entries_fts (entries_fts, rank) VALUES ('integrity-check', 1)"));
}

// A history of a few common words, large enough that every trigram of them is in more rows than a
// probe reads: the trigrams asked of the index rest on estimates there, and the answer is the
// scan's whichever it takes. The newest rows have the smallest ids, as after a sync that brought
// the history in newest first, so the walk from the largest id down meets the oldest first.
TEST_F(Search, CommonWordsAnswerWhatTheScanAnswers) {
  const char* const words[] = {"budget", "draft", "please", "review", "send", "the", "report", "Invoice"};
  std::mt19937 rng(68);
  auto tx = sqlite::Transaction::begin(conn());
  ASSERT_TRUE(tx);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (int w = 3 + static_cast<int>(rng() % 10); w > 0; --w) {
      if (!text.empty()) text += ' ';
      text += words[rng() % std::size(words)];
    }
    insert(EntryRow{.created_at = utc_text(kNowMs - 1000LL * i), .raw_text = text});
  }
  ASSERT_TRUE(tx->commit());
  for (const std::string s : {"budget draft please review", "the report", "invoice", "quarterly", "send the budget", "ft pl"}) {
    for (std::uint32_t offset : {0u, 7u}) {
      const auto expected = scan_ids(s, 50, offset);
      for (const auto& [name, tuning] : kTunings) {
        EXPECT_EQ(ids_of(search_rows(h(), s, 50, offset, tuning)), expected) << "search \"" << s << "\" walk " << name;
      }
    }
  }
}

// A history in date order but for a few rows: an old id given the newest time (a synced edit, a
// clock set back), and created_at values stored as blobs by another tool, which SQLite orders
// after every text. Each still takes its place in the page wherever the walk meets it.
TEST_F(Search, RowsStoredOutOfDateOrderKeepTheirPlace) {
  auto tx = sqlite::Transaction::begin(conn());
  ASSERT_TRUE(tx);
  for (int i = 0; i < 300; ++i) {
    insert(EntryRow{.created_at = utc_text(kNowMs - 1000LL * (300 - i)),
                    .raw_text = i % 3 == 0 ? "the quarterly budget" : "a note on lunch"});
  }
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET created_at = ?1 WHERE id IN (4, 7)", {utc_text(kNowMs + 5000)}));
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET created_at = CAST('2020-01-01' AS BLOB) WHERE id IN (10, 11)"));
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET created_at = CAST('2019-01-01' AS BLOB) WHERE id = 13"));
  ASSERT_TRUE(tx->commit());
  for (const std::string s : {"quarterly", "QUARTERLY budget", "lunch", "a ", "e"}) {
    for (std::uint32_t offset : {0u, 1u, 4u, 60u}) {
      for (std::uint32_t limit : {1u, 3u, 50u}) {
        const auto expected = scan_ids(s, limit, offset);
        for (const auto& [name, tuning] : kTunings) {
          EXPECT_EQ(ids_of(search_rows(h(), s, limit, offset, tuning)), expected)
              << "search \"" << s << "\" limit " << limit << " offset " << offset << " walk " << name;
        }
      }
    }
  }
  // The blobs first, by their bytes, then the two newest texts, ties by the larger id.
  EXPECT_EQ(ids_of(search_rows(h(), "quarterly", 5, 0)), (std::vector<std::int64_t>{10, 13, 7, 4, 298}));
}

// A text in one row of ten, with seven rows to each created_at: the newest rows hold some of the
// page, the rows after them the rest, and the boundary between the two falls inside a run of ties.
TEST_F(Search, APageAcrossTiedTimesIsTheScansPage) {
  auto tx = sqlite::Transaction::begin(conn());
  ASSERT_TRUE(tx);
  for (int i = 0; i < 1500; ++i) {
    insert(EntryRow{.created_at = utc_text(kNowMs - 1000LL * ((1500 - i) / 7)),
                    .raw_text = i % 10 == 3 ? "the budget draft" : "lunch at noon"});
  }
  ASSERT_TRUE(tx->commit());
  for (const std::string s : {"budget", "bu", "noon", "t d"}) {
    for (std::uint32_t offset : {0u, 9u, 45u}) {
      for (std::uint32_t limit : {7u, 50u}) {
        const auto expected = scan_ids(s, limit, offset);
        for (const auto& [name, tuning] : kTunings) {
          EXPECT_EQ(ids_of(search_rows(h(), s, limit, offset, tuning)), expected)
              << "search \"" << s << "\" limit " << limit << " offset " << offset << " walk " << name;
        }
      }
    }
  }
}

TEST(IndexableSearch, NeedsThreeCharactersOfCleanText) {
  struct Row {
    const char* name;
    std::string text;
    bool indexable;
  };
  const Row rows[] = {
      {"empty", "", false},
      {"two letters", "ab", false},
      {"three letters", "abc", true},
      {"two characters in five bytes", "日本", false},
      {"three characters of several bytes", "日本語", true},
      {"wildcards count as characters", "5%_", true},
      {"a NUL inside", std::string("ab\0c", 4), false},
      {"invalid UTF-8", "ab\xff", false},
  };
  for (const auto& row : rows) EXPECT_EQ(indexable_search(row.text), row.indexable) << row.name;
}

TEST(ShortSearch, OneOrTwoCharactersOfCleanText) {
  struct Row {
    const char* name;
    std::string text;
    bool short_search;
  };
  const Row rows[] = {
      {"empty", "", false},
      {"one letter", "a", true},
      {"two letters", "ab", true},
      {"three letters", "abc", false},
      {"two characters in six bytes", "日本", true},
      {"a NUL inside", std::string("a\0", 2), false},
      {"invalid UTF-8", "a\xff", false},
  };
  for (const auto& row : rows) EXPECT_EQ(short_searchable(row.text), row.short_search) << row.name;
}

// A file from before the indexes of the texts' ends gets them at its next open, and its trigram
// index is left as it is.
TEST_F(Search, AFileWithoutTheTailIndexesGetsThem) {
  insert(EntryRow{.raw_text = "ends in zq"});
  ASSERT_TRUE(conn().exec("DROP INDEX entries_raw_tail; DROP INDEX entries_polished_last;"));
  const auto fts_pages = count("SELECT COUNT(*) FROM entries_fts_data");
  ASSERT_TRUE(db::ensure_search_index(conn()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'entries_%_tail'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'entries_%_last'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries_fts_data"), fts_pages);
  EXPECT_EQ(ids_of(search_rows(h(), "zq", 50, 0, SearchTuning{.scan_first = 0})), (std::vector<std::int64_t>{1}));
}

// A file from before the index: the first open fills it from the stored rows, once.
TEST_F(Search, AnExistingFileBuildsTheIndexOnce) {
  insert(EntryRow{.raw_text = "the quarterly report"});
  insert(EntryRow{.raw_text = "lunch", .polished_text = "Lunch with the QUARTERLY team."});
  ASSERT_TRUE(conn().exec("DROP TRIGGER entries_fts_insert; DROP TRIGGER entries_fts_delete; "
                          "DROP TRIGGER entries_fts_update; DROP TABLE entries_fts;"));
  insert(EntryRow{.raw_text = "quarterly, added while no index existed"});
  drop_history();

  auto conn = db::open(home_.data_home() / "profile", *clock_);
  ASSERT_TRUE(conn) << conn.error().message();
  HistoryDb opened{nullptr, std::move(*conn)};
  EXPECT_EQ(ids_of(search_rows(opened, "quarterly", 50, 0)), (std::vector<std::int64_t>{3, 2, 1}));
  auto changes_before = sqlite3_total_changes64(opened.conn.handle());
  auto again = db::ensure_search_index(opened.conn);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(sqlite3_total_changes64(opened.conn.handle()), changes_before) << "the second open writes nothing";
}

// A file holding the table without one of its triggers would drift from the rows: it is rebuilt.
TEST_F(Search, AnIndexMissingATriggerIsMadeAgain) {
  ASSERT_TRUE(conn().exec("DROP TRIGGER entries_fts_update;"));
  insert(EntryRow{.raw_text = "first draft"});
  ASSERT_TRUE(sqlite::execute(conn(), "UPDATE entries SET raw_text = 'final budget' WHERE id = 1"));
  ASSERT_TRUE(db::ensure_search_index(conn()));
  EXPECT_EQ(ids_of(search_rows(h(), "budget", 50, 0)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids_of(search_rows(h(), "draft", 50, 0)), (std::vector<std::int64_t>{}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'entries_fts_%' AND type = 'trigger'"), 3);
}

}  // namespace
}  // namespace vorbellix::history::testing

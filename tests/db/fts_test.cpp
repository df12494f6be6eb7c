#include "db/internal/fts.hpp"

#include <gtest/gtest.h>

#include "db/fts.hpp"
#include "db/query.hpp"

namespace vorbellix::db {
namespace {

TEST(Fts, TrigramTokenizerIsAvailableAndLeavesNothingBehind) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(fts5_trigram_available(*conn));
  EXPECT_TRUE(fts5_trigram_available(*conn));
  auto left = query_one(*conn, "SELECT COUNT(*) FROM sqlite_temp_master", {},
                        [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(**left, 0);
}

TEST(Fts, TrigramMatchFindsSubstringsOfThreeOrMoreCharacters) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE VIRTUAL TABLE lines USING fts5(text, tokenize = 'trigram')"));
  ASSERT_TRUE(execute(*conn, "INSERT INTO lines (text) VALUES (?1)", {"The quarterly budget meeting with Zoë"}));
  struct Case {
    const char* query;
    std::int64_t hits;
  };
  const Case cases[] = {
      {"\"udg\"", 1},
      {"\"budget meet\"", 1},
      {"\"BUDGET\"", 1},
      {"\"Zoë\"", 1},
      {"\"xyz\"", 0},
      {"\"bu\"", 0},  // shorter than a trigram
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto n = query_one(*conn, "SELECT COUNT(*) FROM lines WHERE lines MATCH ?1", {c.query},
                       [](const Row& r) { return r.get<std::int64_t>(0); });
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->value_or(-1), c.hits);
  }
}

// "t d", "t p" and "e r" stand 6 and 13 characters apart in "budget draft please review": NEAR
// takes any row where they lie that close, the function only those where they stand so, in one column.
TEST(Fts, PhrasesAtTakesOnlyTheSearchsOwnDistances) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(add_phrases_at_function(*conn));
  ASSERT_TRUE(conn->exec("CREATE VIRTUAL TABLE lines USING fts5(a, b, tokenize = 'trigram')"));
  struct Row_ {
    const char* a;
    const char* b;
    bool holds;
  };
  const Row_ rows[] = {
      {"budget draft please review", "", true},
      {"BUDGET DRAFT PLEASE REVIEW", "", true},
      {"xx budget draft pxx budget draft please review", "", true},  // the second place holds it
      {"", "send budget draft please review", true},
      {"at dat please review", "", false},          // the same trigrams, closer together
      {"the rest dot pot", "", false},              // and in another order
      {"budget draft  please review", "", false},   // one character further apart
      {"budget draft p", "lease review", false},    // split between the columns
  };
  for (const Row_& r : rows) ASSERT_TRUE(execute(*conn, "INSERT INTO lines (a, b) VALUES (?1, ?2)", {r.a, r.b}));
  struct Case {
    const char* match;
    const char* offsets;
    std::vector<std::int64_t> rowids;
  };
  const Case cases[] = {
      {"NEAR(\"t d\" \"t p\" \"e r\", 12)", "5 11 18", {1, 2, 3, 4}},
      {"NEAR(\"e r\" \"t d\" \"t p\", 12)", "18 5 11", {1, 2, 3, 4}},  // in any order of the expression
      {"NEAR(\"t d\" \"t p\" \"e r\", 12)", "5 11", {1, 2, 3, 4, 5, 6}},   // too few offsets: NEAR alone
      {"\"t d\"", "5", {1, 2, 3, 4, 5, 6, 7, 8}},                          // one phrase: the match alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.match) + " at " + c.offsets);
    std::vector<std::int64_t> found;
    ASSERT_TRUE(query_all(*conn, "SELECT rowid FROM lines WHERE lines MATCH ?1 AND phrases_at(lines, ?2) ORDER BY rowid",
                          {c.match, c.offsets}, [&](const Row& r) { found.push_back(*r.get<std::int64_t>(0)); }));
    EXPECT_EQ(found, c.rowids);
  }
}

}  // namespace
}  // namespace vorbellix::db

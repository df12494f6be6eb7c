#include "db/internal/fts.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorbellix::db

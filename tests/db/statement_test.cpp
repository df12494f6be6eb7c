/*
 * Follows values through prepared statements: bound as an Arg, stored by SQLite under a storage
 * class, and read back by typed getters that report NULL, a wrong type or a bad column as errors.
 * The table's value column has no declared type, so the class found on reading is the one that was
 * bound. A statement is stepped before its row is read and reset before it is run again, and the
 * tests keep to that order.
 */
#include "db/statement.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <string>

#include "db/connection.hpp"
#include "db/query.hpp"

namespace vorbellix::db {
namespace {

Connection memory_with_table() {
  auto c = Connection::open_in_memory();
  if (!c) throw std::runtime_error(c.error().message());
  // A column without a declared type keeps every value exactly as bound.
  if (!c->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")) throw std::runtime_error("create failed");
  return std::move(*c);
}

// Zero bytes at both ends would be lost if a length were found as for a C string, and 0x80 and
// 0xff would show a mix-up of signed and unsigned bytes.
const Blob kBytes = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x00};
// An empty vector may have a null data pointer, and SQLite stores NULL when a blob is bound from a
// null pointer. The case built on this checks that an empty blob stays a blob.
const Blob kNoBytes = {};
// Named objects rather than temporaries, because an Arg refers to text through a string_view and
// the string has to outlive it.
const std::optional<std::string> kSet = "set";
const std::optional<std::string> kUnset;

TEST(Statement, BoundValuesRoundTripEveryType) {
  struct Case {
    const char* name;
    Arg value;
    ColumnType stored;
  };
  // The values sit at the edges of each type: 5e-324 is the smallest positive double, and empty
  // text must not turn into NULL. In the last entry the explicit length of 4 keeps the zero byte
  // and the c after it; without the length the view would end after "ab".
  const Case cases[] = {
      {"null", nullptr, ColumnType::Null},
      {"unset optional", kUnset, ColumnType::Null},
      {"zero", 0, ColumnType::Integer},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), ColumnType::Integer},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), ColumnType::Integer},
      {"double", 3.141592653589793, ColumnType::Float},
      {"tiny double", 5e-324, ColumnType::Float},
      {"empty text is not null", "", ColumnType::Text},
      {"text with quotes", "it's \"quoted\" and 'again''", ColumnType::Text},
      {"unicode text", "Grüße — 日本語 🎙 ñ", ColumnType::Text},
      {"text of a set optional", kSet, ColumnType::Text},
      {"blob with zero bytes", kBytes, ColumnType::Blob},
      {"empty blob is not null", kNoBytes, ColumnType::Blob},
      {"text bytes as blob", as_blob(std::string_view("ab\0c", 4)), ColumnType::Blob},
  };
  Connection conn = memory_with_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one row in the table per case, so the SELECT needs no WHERE.
    ASSERT_TRUE(execute(conn, "DELETE FROM t"));
    ASSERT_TRUE(execute(conn, "INSERT INTO t (v) VALUES (?1)", {c.value}));
    auto stmt = conn.prepare("SELECT v FROM t");
    ASSERT_TRUE(stmt);
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    // The type is read before the value, because SQLite may convert a column in place when it is
    // read as another type.
    EXPECT_EQ(stmt->row().type(0), c.stored);
    // Picks the getter that fits the alternative the Arg holds, so that one loop covers the whole
    // table of cases.
    std::visit(
        [&](const auto& want) {
          using V = std::decay_t<decltype(want)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            EXPECT_TRUE(stmt->row().is_null(0));
            EXPECT_EQ(stmt->get<std::optional<std::string>>(0).value(), std::nullopt);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            EXPECT_EQ(stmt->get<std::int64_t>(0).value(), want);
          } else if constexpr (std::is_same_v<V, double>) {
            EXPECT_EQ(stmt->get<double>(0).value(), want);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            EXPECT_EQ(stmt->get<std::string>(0).value(), want);
          } else {
            // What remains are the bytes, held as a view, so they are copied into a Blob to be
            // compared.
            EXPECT_EQ(stmt->get<Blob>(0).value(), Blob(want.begin(), want.end()));
          }
        },
        c.value.value());
  }
}

// Pasted into the SQL, these texts would close the literal or look like parameters. Bound as
// values they are not parsed at all, so each must come back unchanged and the table must still be
// there at the end with four rows.
TEST(Statement, TextThatLooksLikeSqlIsStoredLiterally) {
  const char* texts[] = {
      "'); DROP TABLE t; --",
      "x' OR '1'='1",
      "?1 :name @p $q",
      "\"; DELETE FROM t WHERE 1; SELECT \"",
  };
  Connection conn = memory_with_table();
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(execute(conn, "INSERT INTO t (v) VALUES (?1)", {text}));
    auto id = conn.last_insert_rowid();
    auto back = query_one(conn, "SELECT v FROM t WHERE id = ?1", {id}, [](const Row& r) { return r.get<std::string>(0); });
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, text);
  }
  auto count = query_one(conn, "SELECT COUNT(*) FROM t", {}, [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(**count, 4);
}

TEST(Statement, BindsByNameAndRefusesUnknownNamesAndWrongCounts) {
  Connection conn = memory_with_table();
  // SQLite counts the leading character as part of a parameter's name, so the binds below have to
  // spell out ":", "@" and "$".
  auto stmt = conn.prepare("SELECT :a || @b || $c");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->parameter_count(), 3);
  ASSERT_TRUE(stmt->bind(":a", "x"));
  ASSERT_TRUE(stmt->bind("@b", 1));
  ASSERT_TRUE(stmt->bind("$c", "z"));
  ASSERT_TRUE(stmt->step());
  // The || operator turns the integer 1 into text, so "x", 1 and "z" give "x1z".
  EXPECT_EQ(stmt->get<std::string>(0).value(), "x1z");

  // The name is looked up first, so this fails as unknown without reaching a bind in SQLite.
  auto unknown = stmt->bind(":nope", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, DbErrorKind::UnknownParameter);

  struct Case {
    const char* name;
    std::initializer_list<Arg> values;
  };
  // The statement has three parameters, so lists of two and of four values are refused alike. No
  // list is cut short or filled up with NULL.
  for (const Case& c : {Case{"too few", {1, 2}}, Case{"too many", {1, 2, 3, 4}}}) {
    SCOPED_TRACE(c.name);
    auto r = stmt->bind_all(c.values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbErrorKind::ParameterCount);
  }
  // SQLite rejects a bind on a statement that has been stepped and not reset, and that misuse
  // error would hide the range error expected next.
  stmt->reset();
  auto out_of_range = stmt->bind(9, 1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().code, SQLITE_RANGE);
}

TEST(Statement, TypedReadsCheckNullAndType) {
  Connection conn = memory_with_table();
  auto stmt = conn.prepare("SELECT NULL, 'text', 7, 2.5");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step());
  struct Case {
    const char* name;
    Result<std::int64_t> got;
    std::optional<DbErrorKind> error;
  };
  // Refers to the current row, so the statement must not be stepped or reset while the row is in
  // use.
  const Row row = stmt->row();
  const Case cases[] = {
      {"null into an integer", row.get<std::int64_t>(0), DbErrorKind::NullValue},
      {"text into an integer", row.get<std::int64_t>(1), DbErrorKind::TypeMismatch},
      {"real into an integer", row.get<std::int64_t>(3), DbErrorKind::TypeMismatch},
      {"integer", row.get<std::int64_t>(2), std::nullopt},
      {"column past the end", row.get<std::int64_t>(4), DbErrorKind::ColumnRange},
      {"negative column", row.get<std::int64_t>(-1), DbErrorKind::ColumnRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(c.got.error().kind, *c.error);
    }
  }
  // The name in parentheses is the column's own: SQLite names an unaliased expression after its
  // text, which here is NULL.
  EXPECT_EQ(row.get<std::int64_t>(0).error().message(), "column 0 (NULL) is NULL");
  EXPECT_EQ(row.get<std::optional<std::int64_t>>(0).value(), std::nullopt);
  EXPECT_EQ(row.get<std::optional<std::int64_t>>(2).value(), 7);
  // An optional forgives NULL but not a wrong type: the text in column 1 is still an error.
  EXPECT_FALSE(row.get<std::optional<std::int64_t>>(1));
  // An integer may be read as a double, while the reverse was refused above for 2.5. Text and
  // blobs are not converted either way.
  EXPECT_EQ(row.get<double>(2).value(), 7.0);
  EXPECT_FALSE(row.get<std::string>(2));
  EXPECT_FALSE(row.get<Blob>(1));
}

TEST(Statement, ResetKeepsValuesAndStartsOver) {
  Connection conn = memory_with_table();
  ASSERT_TRUE(conn.exec("INSERT INTO t (v) VALUES (10), (20), (30)"));
  auto stmt = conn.prepare("SELECT v FROM t WHERE v > ?1 ORDER BY v");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, 15));
  std::vector<std::int64_t> seen;
  auto collect = [&](const Row& r) -> Status {
    auto v = r.get<std::int64_t>(0);
    if (!v) return std::unexpected(v.error());
    seen.push_back(*v);
    return {};
  };
  ASSERT_TRUE(stmt->each_row(collect));
  // Rewinds the statement but leaves 15 bound, so the second pass finds 20 and 30 again.
  stmt->reset();
  ASSERT_TRUE(stmt->each_row(collect));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{20, 30, 20, 30}));
  stmt->reset();
  // Clearing is a step of its own, since a reset keeps the values.
  stmt->clear_bindings();
  auto none = stmt->step();  // v > NULL holds for no row
  ASSERT_TRUE(none);
  // The step succeeded and found no row, which is a different outcome from an error.
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vorbellix::db

/*
 * Checks the helpers that upgrade a database's schema in place: they add a missing column, list a
 * table's columns, test names and store a version number. Most state is an in-memory table named
 * entries, built afresh for each test that needs it; a file is used where a value has to survive
 * closing. Table names, column names and declarations cannot be bound as SQL parameters and have
 * to become part of the statement's text, which is why the refusal of unusual ones is tested
 * closely.
 */
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include "db/query.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::db {
namespace {

// The tests below rely on this layout: id is column 0 and the primary key, raw_text is column 1,
// so the first column added lands at position 2.
Connection memory_with_table() {
  auto c = Connection::open_in_memory();
  if (!c) throw std::runtime_error(c.error().message());
  if (!c->exec("CREATE TABLE entries (id INTEGER PRIMARY KEY, raw_text TEXT NOT NULL)"))
    throw std::runtime_error("create failed");
  return std::move(*c);
}

// SQLite raises this counter when the schema changes, so equal values before and after a call show
// that the call altered nothing. A failed read gives -1.
std::int64_t schema_version(Connection& c) {
  auto v = query_one(c, "PRAGMA schema_version", {}, [](const Row& r) { return r.get<std::int64_t>(0); });
  return v && *v ? **v : -1;
}

// An error gives an empty list, which matches none of the lists expected here.
std::vector<std::string> column_names(Connection& c, std::string_view table) {
  std::vector<std::string> names;
  auto cols = table_columns(c, table);
  if (cols) {
    for (const auto& col : *cols) names.push_back(col.name);
  }
  return names;
}

TEST(Schema, EnsureColumnAddsOnceThenChangesNothing) {
  Connection conn = memory_with_table();
  // Inserted before the column exists, to see later what an old row holds in it.
  ASSERT_TRUE(execute(conn, "INSERT INTO entries (raw_text) VALUES (?1)", {"old row"}));

  auto added = ensure_column(conn, "entries", "sync_id", "TEXT");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(*added);
  // Taken after the first call, so the comparison below covers the repeated call alone.
  const auto version = schema_version(conn);

  auto again = ensure_column(conn, "entries", "sync_id", "TEXT");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(schema_version(conn), version);

  EXPECT_EQ(column_names(conn, "entries"), (std::vector<std::string>{"id", "raw_text", "sync_id"}));
  auto old = query_one(conn, "SELECT sync_id FROM entries", {},
                       [](const Row& r) { return r.get<std::optional<std::string>>(0); });
  // There are three layers: the query succeeded, it found a row, and the value in that row is
  // itself optional. The last is empty because SQLite gives old rows NULL in a column added
  // without a default.
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(**old, std::nullopt);
}

TEST(Schema, TableColumnsDescribesEachColumn) {
  Connection conn = memory_with_table();
  // SQLite refuses to add a NOT NULL column unless it has a default that is not NULL.
  ASSERT_TRUE(ensure_column(conn, "entries", "injected_ok", "INTEGER NOT NULL DEFAULT 0"));
  auto cols = table_columns(conn, "entries");
  ASSERT_TRUE(cols) << cols.error().message();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].primary_key, 1);
  EXPECT_EQ((*cols)[1].declared_type, "TEXT");
  EXPECT_TRUE((*cols)[1].not_null);
  EXPECT_EQ((*cols)[2].position, 2);
  // The default is reported as the SQL text of its declaration, not as a number.
  EXPECT_EQ((*cols)[2].default_value, "0");

  // An unknown table is no error but an empty list, so a caller has to test for emptiness to
  // notice one.
  auto missing = table_columns(conn, "no_such_table");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // SQLite ignores case in column names, but this lookup does not: callers must use the stored
  // spelling.
  auto has = has_column(conn, "entries", "RAW_TEXT");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

TEST(Schema, DeclarationsThatUpgradesUse) {
  // These need parentheses, single quotes, a decimal point and a minus sign, so the check on
  // declarations has to let them pass while it still refuses "--".
  const char* decls[] = {
      "BLOB",
      "INTEGER NOT NULL DEFAULT 0",
      "TEXT REFERENCES projects(id) ON DELETE SET NULL",
      "TEXT NOT NULL DEFAULT ''",
      "REAL DEFAULT -1.5",
  };
  Connection conn = memory_with_table();
  ASSERT_TRUE(conn.exec("CREATE TABLE projects (id TEXT PRIMARY KEY)"));
  int n = 0;
  for (const char* decl : decls) {
    SCOPED_TRACE(decl);
    // The counter gives the names c0 to c4. With one fixed name, the calls after the first would
    // find the column present and return false.
    auto r = ensure_column(conn, "entries", "c" + std::to_string(n++), decl);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
  }
}

TEST(Schema, NamesAndDeclarationsThatCouldChangeTheSqlAreRefused) {
  struct Case {
    const char* name;
    const char* table;
    const char* column;
    const char* decl;
  };
  // Some entries are valid SQL and refused all the same: a quoted or schema-qualified name, and an
  // empty declaration, which SQLite would take as a column without a type. The non-ASCII name is
  // written in bytes, and its second escape ends at the x, which is not a hex digit.
  const Case cases[] = {
      {"empty table", "", "c", "TEXT"},
      {"table with a statement", "entries; DROP TABLE entries", "c", "TEXT"},
      {"table starting with a digit", "1entries", "c", "TEXT"},
      {"quoted table", "\"entries\"", "c", "TEXT"},
      {"schema-qualified table", "main.entries", "c", "TEXT"},
      {"non-ASCII column", "entries", "t\xc3\xa9xt", "TEXT"},
      {"column with a space", "entries", "a b", "TEXT"},
      {"column with a dash", "entries", "a-b", "TEXT"},
      {"declaration with a statement end", "entries", "c", "TEXT; DROP TABLE entries"},
      {"declaration with a comment", "entries", "c", "TEXT -- rest"},
      {"declaration with a block comment", "entries", "c", "TEXT /* x */"},
      {"declaration with a parameter", "entries", "c", "TEXT DEFAULT ?1"},
      {"empty declaration", "entries", "c", ""},
  };
  Connection conn = memory_with_table();
  const auto version = schema_version(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ensure_column(conn, c.table, c.column, c.decl);
    ASSERT_FALSE(r);
    // A bad declaration is reported with the same kind as a bad name.
    EXPECT_EQ(r.error().kind, DbErrorKind::InvalidIdentifier);
  }
  // The lookups refuse such names too, so a malformed table name is an error there while a
  // well-formed unknown one gives an empty list.
  EXPECT_FALSE(has_column(conn, "entries; --", "c"));
  EXPECT_FALSE(table_columns(conn, "x y"));
  EXPECT_EQ(schema_version(conn), version);
  EXPECT_EQ(column_names(conn, "entries"), (std::vector<std::string>{"id", "raw_text"}));
}

// The name is well formed and passes the check, so the error comes from SQLite itself and carries
// its kind and message.
TEST(Schema, EnsureColumnOnAMissingTableIsSqlitesError) {
  Connection conn = memory_with_table();
  auto r = ensure_column(conn, "absent", "c", "TEXT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::Sqlite);
  EXPECT_EQ(r.error().message(), "no such table: absent");
}

TEST(Schema, UserVersionIsKeptInTheFile) {
  testing::TempHome home;
  const auto file = home.root() / "v.sqlite";
  {
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn);
    // A new database starts at 0. The fallback differs from the expected value, here and at the
    // end, so a failed read cannot pass.
    EXPECT_EQ(user_version(*conn).value_or(-1), 0);
    ASSERT_TRUE(set_user_version(*conn, 7));
    // Overwrites the 7 and shows that the sign is kept. The block then closes the connection, so
    // the last read comes from the file.
    ASSERT_TRUE(set_user_version(*conn, -3));
  }
  auto conn = Connection::open(file);
  ASSERT_TRUE(conn);
  EXPECT_EQ(user_version(*conn).value_or(0), -3);
}

TEST(Schema, IsIdentifier) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Accepted are ASCII letters, digits and underscores, with no digit in front. SQLite itself
  // would allow "a$" and "é" unquoted, so this rule is stricter than SQLite's.
  const Case cases[] = {{"entries", true}, {"_x9", true}, {"A_b_C", true}, {"9a", false},
                        {"", false},       {"a.b", false}, {"a$", false},   {"é", false}};
  for (const Case& c : cases) EXPECT_EQ(is_identifier(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace vorbellix::db

#include "db/schema.hpp"

#include <fmt/format.h>

#include "core/try.hpp"
#include "db/query.hpp"

namespace vorbellix::db {

namespace {

// The ASCII ranges are spelled out, so the answer does not depend on the locale and every byte of
// a non-ASCII UTF-8 character is refused.
bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

Status check_identifier(std::string_view what, std::string_view name) {
  if (is_identifier(name)) return {};
  return std::unexpected(
      DbError::wrapper(DbErrorKind::InvalidIdentifier, fmt::format("invalid {} name: \"{}\"", what, name)));
}

// A declaration is put into SQL text as it stands. It may hold words, numbers, a parenthesised
// column list and quoted defaults, but never a statement end, a parameter or a comment start.
Status check_declaration(std::string_view decl) {
  bool ok = !decl.empty();
  for (std::size_t i = 0; ok && i < decl.size(); ++i) {
    const char c = decl[i];
    // A '-' passes unless another follows it: "DEFAULT -1" is accepted, while "DEFAULT --1" stops
    // at the first '-'.
    const bool plain = is_word_char(c) || c == ' ' || c == '(' || c == ')' || c == ',' || c == '.' || c == '\'' ||
                       c == '+' || (c == '-' && (i + 1 == decl.size() || decl[i + 1] != '-'));
    ok = plain;
  }
  if (ok) return {};
  return std::unexpected(
      DbError::wrapper(DbErrorKind::InvalidIdentifier, fmt::format("invalid column declaration: \"{}\"", decl)));
}

}  // namespace

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  // Digits are allowed only after the first character: "_2a" passes, "2a" does not.
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return false;
  for (char c : name) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

Result<std::vector<ColumnInfo>> table_columns(Connection& conn, std::string_view table) {
  VX_TRY(check_identifier("table", table));
  std::vector<ColumnInfo> columns;
  // "notnull" is quoted because NOTNULL is a keyword in SQLite.
  VX_TRY(query_all(conn, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
                          {table}, [&](const Row& row) -> Status {
                            auto cid = VX_TRY(row.get<std::int64_t>(0));
                            auto name = VX_TRY(row.get<std::string>(1));
                            auto type = VX_TRY(row.get<std::string>(2));
                            auto not_null = VX_TRY(row.get<bool>(3));
                            // A column without a default has NULL here; a plain std::string read
                            // would fail and end the walk.
                            auto dflt = VX_TRY(row.get<std::optional<std::string>>(4));
                            auto pk = VX_TRY(row.get<std::int64_t>(5));
                            ColumnInfo c;
                            c.position = static_cast<int>(cid);
                            c.name = std::move(name);
                            c.declared_type = std::move(type);
                            c.not_null = not_null;
                            c.default_value = std::move(dflt);
                            c.primary_key = static_cast<int>(pk);
                            columns.push_back(std::move(c));
                            return {};
                          }));
  return columns;
}

Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
  VX_TRY(check_identifier("table", table));
  VX_TRY(check_identifier("column", column));
  auto found = VX_TRY(query_one(conn, "SELECT COUNT(*) > 0 FROM pragma_table_info(?1) WHERE name = ?2", {table, column},
                         [](const Row& row) { return row.get<bool>(0); }));
  return found.value_or(false);
}

Result<bool> ensure_column(Connection& conn, std::string_view table, std::string_view column,
                           std::string_view declaration) {
  // has_column below is also what checks the two names, so it must stay ahead of the formatted
  // ALTER TABLE. A bad declaration is an error even when the column already exists.
  VX_TRY(check_declaration(declaration));
  auto present = VX_TRY(has_column(conn, table, column));
  if (present) return false;
  // Identifiers and declaration are checked above; prepare() also refuses a second statement.
  auto stmt = VX_TRY(conn.prepare(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration)));
  if (stmt.parameter_count() != 0) {
    return std::unexpected(
        DbError::wrapper(DbErrorKind::ParameterCount, "a column declaration cannot hold parameters"));
  }
  VX_TRY(stmt.execute());
  return true;
}

Result<std::int32_t> user_version(Connection& conn) {
  auto v = VX_TRY(query_one(conn, "PRAGMA user_version", {}, [](const Row& row) { return row.get<std::int64_t>(0); }));
  // SQLite keeps user_version as a signed 32-bit number, so the narrowing loses nothing.
  return static_cast<std::int32_t>(v.value_or(0));
}

Status set_user_version(Connection& conn, std::int32_t version) {
  // A pragma takes no parameters; the text holds only a formatted integer.
  auto stmt = VX_TRY(conn.prepare(fmt::format("PRAGMA user_version = {}", version)));
  return stmt.execute();
}

}  // namespace vorbellix::db

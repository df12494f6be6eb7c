/*
 * Binds, steps and reads SQLite prepared statements. Statement owns the handle and finalises it;
 * Row only borrows the same pointer, so what a Row reads changes with each step() and it must not
 * outlive the Statement. Typed reads check the index and the storage type first, because SQLite's
 * column functions convert silently instead of failing. Failures come back as DbError values,
 * built from SQLite's result code or from the wrapper's own sentence.
 */
#include "db/statement.hpp"

#include "core/try.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace vorbellix::db {

namespace {

// The article is part of the noun so that it fits check_type's sentence: "holds an integer, not
// text".
std::string_view type_noun(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "an integer";
    case ColumnType::Float: return "a real number";
    case ColumnType::Text: return "text";
    case ColumnType::Blob: return "a blob";
    case ColumnType::Null: return "NULL";
  }
  return "an unknown value";
}

ColumnType to_type(int t) {
  switch (t) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

}  // namespace

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// The view points into memory owned by SQLite and ends with the statement at the latest; copy it
// to keep it.
std::string_view Row::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

ColumnType Row::type(int index) const { return to_type(sqlite3_column_type(stmt_, index)); }

bool Row::is_null(int index) const { return type(index) == ColumnType::Null; }

// SQLite leaves a read outside the row undefined, so this must come before any typed read. A row
// of 3 columns accepts 0 to 2.
Status Row::check_index(int index) const {
  const int n = column_count();
  if (index < 0 || index >= n) {
    return std::unexpected(DbError::wrapper(
        DbErrorKind::ColumnRange, fmt::format("column {} is out of range: the row has {} columns", index, n)));
  }
  return {};
}

Status Row::check_type(int index, ColumnType want) const {
  VX_TRY(check_index(index));
  const ColumnType have = type(index);
  // Widening goes one way: a stored 3 reads as the double 3.0, but a stored 3.0 asked for as an
  // integer is a TypeMismatch.
  if (have == want || (want == ColumnType::Float && have == ColumnType::Integer)) return {};
  if (have == ColumnType::Null) {
    return std::unexpected(
        DbError::wrapper(DbErrorKind::NullValue, fmt::format("column {} ({}) is NULL", index, column_name(index))));
  }
  return std::unexpected(DbError::wrapper(
      DbErrorKind::TypeMismatch,
      fmt::format("column {} ({}) holds {}, not {}", index, column_name(index), type_noun(have), type_noun(want))));
}

Result<std::int64_t> Row::read_int64(int index) const {
  VX_TRY(check_type(index, ColumnType::Integer));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Row::read_double(int index) const {
  VX_TRY(check_type(index, ColumnType::Float));
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Row::read_text(int index) const {
  VX_TRY(check_type(index, ColumnType::Text));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The length is asked for after the text, so it counts the bytes of the UTF-8 form just fetched.
  // Using it also keeps any zero bytes inside the value.
  const int n = sqlite3_column_bytes(stmt_, index);
  if (!p) return std::string();
  return std::string(p, static_cast<std::size_t>(n));
}

Result<Blob> Row::read_blob(int index) const {
  VX_TRY(check_type(index, ColumnType::Blob));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  // A zero-length blob comes back as a null pointer.
  if (!p || n <= 0) return Blob();
  return Blob(p, p + n);
}

// The old handle is finalised before the new one is taken, and the self-check keeps an object from
// finalising the handle it is about to keep. The source is left null, so its destructor does
// nothing.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? std::string(s) : std::string();
}

Result<int> Statement::index_of(const Param& param) const {
  // A position is passed on unchecked; SQLite refuses one out of range when the value is bound.
  if (const int* i = std::get_if<int>(&param.value())) return *i;
  // SQLite needs a zero-terminated name, which a string_view does not promise, hence the copy.
  const std::string name(std::get<std::string_view>(param.value()));
  const int i = sqlite3_bind_parameter_index(stmt_, name.c_str());
  if (i == 0) {
    return std::unexpected(
        DbError::wrapper(DbErrorKind::UnknownParameter, fmt::format("the statement has no parameter {}", name)));
  }
  return i;
}

// SQLite refuses a bind on a statement that is in the middle of its rows, so reset() comes first
// when a statement is reused.
Status Statement::bind(Param param, const Arg& value) {
  auto index = VX_TRY(index_of(param));
  const int i = index;
  // Empty texts and blobs are bound through a non-null pointer: a null one would bind NULL.
  static const char kEmpty[1] = {0};
  const int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return sqlite3_bind_null(stmt_, i);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, i, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(stmt_, i, v);
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text need only live
          // until this call returns.
          return sqlite3_bind_text64(stmt_, i, v.empty() ? kEmpty : v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else {
          const void* p = v.empty() ? static_cast<const void*>(kEmpty) : static_cast<const void*>(v.data());
          return sqlite3_bind_blob64(stmt_, i, p, v.size(), SQLITE_TRANSIENT);
        }
      },
      value.value());
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_sqlite(sqlite3_db_handle(stmt_), rc));
  return {};
}

Status Statement::bind_all(std::span<const Arg> values) {
  // SQLite treats an unbound parameter as NULL, so a short list would run with wrong values
  // unnoticed. The count is the highest parameter number: a statement with only ?1 and ?3 wants 3
  // values.
  const int want = parameter_count();
  if (static_cast<std::size_t>(want) != values.size()) {
    return std::unexpected(DbError::wrapper(
        DbErrorKind::ParameterCount,
        fmt::format("the statement has {} parameters but {} values were given", want, values.size())));
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Positions start at 1, so values[0] goes to ?1. A failure stops here and leaves the earlier
    // values bound.
    VX_TRY(bind(static_cast<int>(k + 1), values[k]));
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(DbError::from_sqlite(sqlite3_db_handle(stmt_), rc));
}

// Rows can appear even in a write, as with RETURNING; stopping at the first would leave the
// statement unfinished.
Status Statement::execute() {
  for (;;) {
    auto more = VX_TRY(step());
    if (!more) return {};
  }
}

// The code sqlite3_reset returns repeats the last step's failure, which step() has already
// reported.
void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

}  // namespace vorbellix::db

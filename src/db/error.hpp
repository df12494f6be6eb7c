#pragma once
// The database's failures as values. `code` and `extended_code` are SQLite's result codes (for
// failures found by the wrapper itself they are the nearest SQLite code: a NULL or mistyped column
// read is SQLITE_MISMATCH, an unknown parameter or column SQLITE_RANGE, a refused identifier
// SQLITE_ERROR); message() is SQLite's own text, or the wrapper's sentence.
#include <expected>
#include <string>
#include <utility>

struct sqlite3;

namespace vorbellix::db {

enum class DbErrorKind {
  Sqlite,             // SQLite reported the failure
  InvalidIdentifier,  // a table or column name that cannot be put into SQL text
  NullValue,          // a typed read of a NULL column
  TypeMismatch,       // a typed read of a column that holds another type
  ColumnRange,        // a read of a column the row does not have
  UnknownParameter,   // a bind by a name the statement does not have
  ParameterCount,     // a value list that does not fit the statement's parameters
  NotOneStatement,    // SQL text that holds no statement, or more than one, where one is needed
  JournalMode,        // the file refused write-ahead logging
};

struct DbError {
  DbErrorKind kind = DbErrorKind::Sqlite;
  int code = 0;
  int extended_code = 0;
  std::string text;

  const std::string& message() const { return text; }
  bool busy() const;        // SQLITE_BUSY or SQLITE_LOCKED
  bool constraint() const;  // SQLITE_CONSTRAINT (unique, not null, foreign key, ...)

  // The connection's last error, for a call that returned `rc`.
  static DbError from_sqlite(sqlite3* db, int rc);
  static DbError wrapper(DbErrorKind kind, std::string text);
};

template <class T>
using Result = std::expected<T, DbError>;
using Status = std::expected<void, DbError>;

}  // namespace vorbellix::db

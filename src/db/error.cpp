#include "db/error.hpp"

#include <sqlite3.h>

namespace vorbellix::db {

bool DbError::busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

bool DbError::constraint() const { return code == SQLITE_CONSTRAINT; }

DbError DbError::from_sqlite(sqlite3* db, int rc) {
  DbError e;
  e.kind = DbErrorKind::Sqlite;
  e.code = rc & 0xff;
  e.extended_code = rc;
  // The connection's message belongs to this failure only when its code agrees; some calls
  // (a bind on a finished statement, an allocation failure) return a code without setting it.
  if (db && (sqlite3_errcode(db) & 0xff) == e.code) {
    e.extended_code = sqlite3_extended_errcode(db);
    e.text = sqlite3_errmsg(db);
  } else {
    e.text = sqlite3_errstr(rc);
  }
  return e;
}

DbError DbError::wrapper(DbErrorKind kind, std::string text) {
  DbError e;
  e.kind = kind;
  switch (kind) {
    case DbErrorKind::NullValue:
    case DbErrorKind::TypeMismatch: e.code = SQLITE_MISMATCH; break;
    case DbErrorKind::ColumnRange:
    case DbErrorKind::UnknownParameter:
    case DbErrorKind::ParameterCount: e.code = SQLITE_RANGE; break;
    case DbErrorKind::NotOneStatement: e.code = SQLITE_MISUSE; break;
    default: e.code = SQLITE_ERROR; break;
  }
  e.extended_code = e.code;
  e.text = std::move(text);
  return e;
}

}  // namespace vorbellix::db

/*
 * Builds the text of a history failure, a prefix chosen by kind and then the inner detail, and
 * wraps a database error without losing the original.
 */
#include "history/db.hpp"

namespace vorbellix::history {

std::string HistoryError::message() const {
  switch (kind) {
    case Kind::Db: return "history database error: " + detail;
    case Kind::Io: return "could not create the history directory: " + detail;
    case Kind::SyncId: return "could not make a sync id: " + detail;
  }
  return detail;
}

HistoryError HistoryError::from_db(sqlite::DbError e) {
  HistoryError h;
  h.kind = Kind::Db;
  // Taken before e is moved from below.
  h.detail = e.message();
  h.db = std::move(e);
  return h;
}

}  // namespace vorbellix::history

namespace vorbellix::history::db {

std::string history_error_text(const HistoryError& e) { return e.message(); }

}  // namespace vorbellix::history::db

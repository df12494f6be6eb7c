/*
 * Runs BEGIN, COMMIT and ROLLBACK on a borrowed Connection, with state_ recording whether this
 * object still has a transaction to end; the destructor rolls back one that is still Open.
 */
#include "db/transaction.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/log.hpp"
#include "core/try.hpp"

namespace vorbellix::db {

namespace {
constexpr const char* kTarget = "vorbellix_lib::db::transaction";
}

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  VX_TRY(mode == Mode::Immediate ? conn.exec("BEGIN IMMEDIATE") : conn.exec("BEGIN DEFERRED"));
  return Transaction(conn);
}

// The source is marked RolledBack so that its destructor leaves the moved transaction alone.
Transaction::Transaction(Transaction&& o) noexcept
    : conn_(o.conn_), state_(std::exchange(o.state_, State::RolledBack)) {}

Transaction::~Transaction() {
  if (state_ != State::Open) return;
  if (auto ok = rollback(); !ok) core::log::warn(kTarget, "could not roll back: {}", ok.error().message());
}

Status Transaction::commit() {
  if (state_ == State::Committed) return {};
  if (state_ == State::RolledBack) {
    return std::unexpected(DbError::wrapper(DbErrorKind::Sqlite, "the transaction was rolled back"));
  }
  if (auto ok = conn_->exec("COMMIT"); !ok) {
    // SQLite may already have rolled the whole transaction back (an I/O error, a full disk).
    if (!conn_->in_transaction()) state_ = State::RolledBack;
    return ok;
  }
  state_ = State::Committed;
  return {};
}

Status Transaction::rollback() {
  if (state_ != State::Open) return {};
  // Set before ROLLBACK runs, so a failed attempt is not repeated by the destructor.
  state_ = State::RolledBack;
  // SQLite may have ended the transaction itself, and ROLLBACK would then be an error.
  if (!conn_->in_transaction()) return {};
  return conn_->exec("ROLLBACK");
}

}  // namespace vorbellix::db

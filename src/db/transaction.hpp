#pragma once
// A transaction that rolls back unless it was committed: an early return or an error path leaves
// the database as it was. It must end before its connection does.
#include "db/connection.hpp"

namespace vorbellix::db {

class Transaction {
 public:
  enum class Mode { Immediate, Deferred };

  // Immediate takes the write lock at once (waiting up to the busy time-out), so a writer never
  // fails half-way for want of it; Deferred takes locks as statements need them.
  [[nodiscard]] static Result<Transaction> begin(Connection& conn, Mode mode = Mode::Immediate);

  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A commit that fails (a busy reader, a full disk) leaves the transaction open: commit may be
  // tried again, and the destructor rolls it back otherwise.
  [[nodiscard]] Status commit();
  [[nodiscard]] Status rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}

  enum class State { Open, Committed, RolledBack };

  Connection* conn_;
  State state_ = State::Open;
};

}  // namespace vorbellix::db

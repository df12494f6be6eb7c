/*
 * Checks that changes made inside a transaction last only if it is committed: a rollback, or
 * letting the object go out of scope, undoes them. The first test counts rows after reopening the
 * file, so that it sees what was stored and not what the writing connection remembers. The others
 * look at misuse and locking, and use begin without a mode, which takes the write lock at once.
 */
#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include "db/query.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::db {
namespace {

std::int64_t count_rows(Connection& c) {
  auto n = query_one(c, "SELECT COUNT(*) FROM t", {}, [](const Row& r) { return r.get<std::int64_t>(0); });
  return n && *n ? **n : -1;
}

// Writes two rows; `fail_after_first` makes it return early, as a writer does on an error.
Status write_two(Connection& c, Transaction::Mode mode, bool fail_after_first) {
  // Ends the transaction on each path out: the returns before commit destroy it while it is still
  // open, which rolls back the first row.
  auto tx = Transaction::begin(c, mode);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = execute(c, "INSERT INTO t (v) VALUES (?1)", {"first"}); !r) return std::unexpected(r.error());
  if (fail_after_first) return std::unexpected(DbError::wrapper(DbErrorKind::Sqlite, "stopped"));
  if (auto r = execute(c, "INSERT INTO t (v) VALUES (?1)", {"second"}); !r) return std::unexpected(r.error());
  return tx->commit();
}

TEST(Transaction, EarlyReturnRollsBackAndCommitKeeps) {
  struct Case {
    const char* name;
    Transaction::Mode mode;
    bool fail;
    std::int64_t rows;
  };
  const Case cases[] = {
      {"immediate, early return", Transaction::Mode::Immediate, true, 0},
      {"immediate, committed", Transaction::Mode::Immediate, false, 2},
      {"deferred, early return", Transaction::Mode::Deferred, true, 0},
      {"deferred, committed", Transaction::Mode::Deferred, false, 2},
  };
  testing::TempHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file per case, so that rows committed by one case are not counted in another.
    const auto file = home.root() / (std::string(c.name) + ".sqlite");
    {
      auto conn = Connection::open(file);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
      EXPECT_EQ(write_two(*conn, c.mode, c.fail).has_value(), !c.fail);
      // Checked while the connection is still open, which shows that the rollback came from
      // leaving write_two and not from closing the database.
      EXPECT_FALSE(conn->in_transaction());
    }
    auto reopened = Connection::open(file);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(count_rows(*reopened), c.rows);
  }
}

TEST(Transaction, CommitAfterRollbackIsAnError) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
  auto tx = Transaction::begin(*conn);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(execute(*conn, "INSERT INTO t (v) VALUES (?1)", {"x"}));
  ASSERT_TRUE(tx->rollback());
  // Nothing is left to commit, and a silent success would let a caller believe the row had been
  // stored.
  EXPECT_FALSE(tx->commit());
  EXPECT_EQ(count_rows(*conn), 0);
}

TEST(Transaction, ImmediateHoldsTheWriteLockFromTheStart) {
  testing::TempHome home;
  const auto file = home.root() / "lock.sqlite";
  auto a = Connection::open(file);
  OpenOptions no_wait;
  // With no waiting time the second begin fails at once.
  no_wait.busy_timeout = std::chrono::milliseconds(0);
  auto b = Connection::open(file, no_wait);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t (v TEXT)"));
  // Nothing has been written yet. With a deferred begin the lock would not be taken until the
  // first write, and the begin on the other connection would succeed.
  auto tx = Transaction::begin(*a);
  ASSERT_TRUE(tx);
  auto other = Transaction::begin(*b);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().busy());
}

TEST(Transaction, NestedBeginIsAnErrorAndLeavesTheOuterOpen) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
  auto outer = Transaction::begin(*conn);
  ASSERT_TRUE(outer);
  // SQLite does not nest BEGIN. The failed attempt must not roll back the outer transaction, so
  // the row inserted afterwards still belongs to it and is kept by its commit.
  auto inner = Transaction::begin(*conn);
  ASSERT_FALSE(inner);
  EXPECT_TRUE(conn->in_transaction());
  ASSERT_TRUE(execute(*conn, "INSERT INTO t (v) VALUES (?1)", {"x"}));
  ASSERT_TRUE(outer->commit());
  EXPECT_EQ(count_rows(*conn), 1);
}

}  // namespace
}  // namespace vorbellix::db

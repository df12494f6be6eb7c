/*
 * Runs a SQLite connection wrapper against real databases: in memory where one connection is
 * enough, and in a temporary home where the write-ahead log, a second connection or the file's
 * size matters. File tests that expect a successful open go through open_or_die, which turns a
 * failure into an exception. Single values are read back through text_of and int_of, whose
 * fallback values make a failed query show up as a plain mismatch. Each test builds its own
 * database, so the tests share no state and may run in any order.
 */
#include "db/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "db/query.hpp"
#include "db/transaction.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::db {
namespace {

using namespace std::chrono_literals;

// Throws because gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one. The move is needed since *c is an lvalue inside the local result, and
// returning it plainly would ask for a copy.
Connection open_or_die(const std::filesystem::path& file, OpenOptions options = {}) {
  auto c = Connection::open(file, options);
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

// Folds both kinds of failure into the returned text: a query without a row gives "<no row>", an
// error gives its message in angle brackets. The reason then appears in the output of the failed
// EXPECT_EQ. The outer test is for the query's result, the inner one for the row.
std::string text_of(Connection& c, std::string_view sql) {
  auto v = query_one(c, sql, {}, [](const Row& r) { return r.get<std::string>(0); });
  return v && *v ? **v : "<" + (v ? std::string("no row") : v.error().message()) + ">";
}

// An error and a missing row both give -1, which cannot be mistaken for an answer here because the
// counts, sums and settings compared are zero or more.
std::int64_t int_of(Connection& c, std::string_view sql) {
  auto v = query_one(c, sql, {}, [](const Row& r) { return r.get<std::int64_t>(0); });
  return v && *v ? **v : -1;
}

// Needs a file, because an in-memory database cannot use write-ahead logging. Each case gets a
// file named after it, so the second open does not find a mode already stored by the first.
TEST(Connection, FileOpensInWriteAheadLogModeWithItsBusyTimeout) {
  testing::TempHome home;
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
  };
  for (const Case& c : {Case{"default", OpenOptions{}.busy_timeout}, Case{"custom", 1234ms}}) {
    SCOPED_TRACE(c.name);
    OpenOptions o;
    o.busy_timeout = c.timeout;
    Connection conn = open_or_die(home.root() / (std::string(c.name) + ".sqlite"), o);
    EXPECT_EQ(text_of(conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(int_of(conn, "PRAGMA busy_timeout"), c.timeout.count());
  }
  // Pins the default itself. The "default" case above compares the option with what SQLite
  // reports, so it would still pass if the default changed.
  EXPECT_EQ(OpenOptions{}.busy_timeout, 5000ms);
}

// Both values are set explicitly, so the result does not depend on the default SQLite was built
// with.
TEST(Connection, ForeignKeysFollowTheOption) {
  for (bool on : {false, true}) {
    OpenOptions o;
    o.foreign_keys = on;
    auto conn = Connection::open_in_memory(o);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(int_of(*conn, "PRAGMA foreign_keys"), on ? 1 : 0);
  }
}

TEST(Connection, MissingFileWithoutCreateIsAnErrorWithSqlitesCodes) {
  testing::TempHome home;
  OpenOptions o;
  // This access mode does not create a missing file. The open has to fail and also leave no empty
  // database behind, which the last check confirms.
  o.access = Access::ReadWrite;
  auto conn = Connection::open(home.root() / "absent.sqlite", o);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code, SQLITE_CANTOPEN);
  // SQLite keeps the primary code in the low byte of an extended code, so the mask accepts each
  // variant of it. For example 526 & 0xff is 14, which is SQLITE_CANTOPEN.
  EXPECT_EQ(conn.error().extended_code & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(conn.error().message().empty());
  EXPECT_FALSE(std::filesystem::exists(home.root() / "absent.sqlite"));
}

TEST(Connection, PrepareTakesExactlyOneStatement) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  struct Case {
    const char* name;
    const char* sql;
    bool ok;
  };
  // SQLite compiles the first statement of a text and leaves the rest unread, so a second one
  // would be dropped silently unless the remainder is checked. A remainder of blanks and comments
  // is accepted. Text that holds no statement at all gets the same error kind as text that holds
  // two.
  const Case cases[] = {
      {"plain", "SELECT 1", true},
      {"trailing semicolon and comment", "SELECT 1; -- the end\n", true},
      {"two statements", "SELECT 1; SELECT 2", false},
      {"injected second statement", "SELECT 1; DROP TABLE x", false},
      {"empty", "", false},
      {"only a comment", "/* nothing */", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stmt = conn->prepare(c.sql);
    EXPECT_EQ(stmt.has_value(), c.ok);
    // If a refused case was prepared after all, the check above has already failed, and error()
    // must not be called on a result that holds a value.
    if (!c.ok && !stmt) {
      EXPECT_EQ(stmt.error().kind, DbErrorKind::NotOneStatement);
    }
  }
}

TEST(Connection, ExecRunsABatchAndRefusesParameters) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  // The doubled semicolon and the closing comment are empty pieces that the batch has to step over
  // without an error.
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v); INSERT INTO t VALUES (1);; INSERT INTO t VALUES (2); -- done"));
  EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM t"), 2);

  // SQLite treats an unbound parameter as NULL, so running this would quietly add a NULL row. The
  // count stays at 2 because the statement is refused before it inserts.
  auto refused = conn->exec("INSERT INTO t VALUES (?1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DbErrorKind::ParameterCount);
  EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM t"), 2);

  auto bad = conn->exec("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().message(), "no such table: nowhere");
}

// The first borrow ends with the block. The later one has the same SQL and is stepped without
// binding anything, so it selects NULL if the old value was cleared and "stale" if it was kept.
TEST(Connection, CachedStatementsComeBackWithoutTheirValues) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  const char* sql = "SELECT ?1";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto a = conn->cached(sql);
    ASSERT_TRUE(a);
    first_handle = (*a)->handle();
    ASSERT_TRUE((*a)->bind(1, "stale"));
    ASSERT_TRUE((*a)->step());
    // A second borrow while the first is out must be its own statement.
    auto b = conn->cached(sql);
    ASSERT_TRUE(b);
    // With a shared handle, binding or resetting through one borrower would disturb the row the
    // other is standing on.
    EXPECT_NE((*b)->handle(), first_handle);
  }
  auto again = conn->cached(sql);
  ASSERT_TRUE(again);
  auto row = (*again)->step();
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*again)->row().is_null(0));
}

// The connection is destroyed at the end of the block while its statement has been moved out to
// kept. The statement must still run afterwards.
TEST(Connection, CachedStatementMayOutliveItsConnection) {
  std::optional<CachedStatement> kept;
  {
    auto conn = Connection::open_in_memory();
    ASSERT_TRUE(conn);
    auto s = conn->cached("SELECT 1");
    ASSERT_TRUE(s);
    kept.emplace(std::move(*s));
  }
  auto row = (*kept)->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*kept)->get<std::int64_t>(0).value_or(0), 1);
  // Ends the borrow while the connection is already gone, so that giving a statement back is
  // exercised in this order too.
  kept.reset();
}

TEST(Connection, ChangesAndLastInsertRowid) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  ASSERT_TRUE(execute(*conn, "INSERT INTO t (v) VALUES (?1)", {"a"}));
  ASSERT_TRUE(execute(*conn, "INSERT INTO t (v) VALUES (?1)", {"b"}));
  // Row ids in an empty table start at 1, so the second insert gets 2.
  EXPECT_EQ(conn->last_insert_rowid(), 2);
  auto changed = execute(*conn, "UPDATE t SET v = ?1", {"c"});
  ASSERT_TRUE(changed);
  // The UPDATE has no WHERE, so it touches both rows. The value returned by execute and the
  // connection's own counter have to agree.
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(conn->changes(), 2);
  // Arguments may also come from a vector built at run time. Here ?1 is "d" and ?2 is 1, so a
  // single row changes.
  const std::vector<Arg> built = {"d", 1};
  EXPECT_EQ(execute(*conn, "UPDATE t SET v = ?1 WHERE id = ?2", built).value_or(-1), 1);
}

TEST(Connection, TwoConnectionsShareOneWalFile) {
  testing::TempHome home;
  const auto file = home.root() / "shared.sqlite";
  Connection writer = open_or_die(file);
  Connection reader = open_or_die(file);
  ASSERT_TRUE(writer.exec("CREATE TABLE t (v TEXT)"));

  // An open write is invisible to the reader, and does not block it.
  auto tx = Transaction::begin(writer);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(execute(writer, "INSERT INTO t VALUES (?1)", {"one"}));
  EXPECT_EQ(int_of(reader, "SELECT COUNT(*) FROM t"), 0);
  ASSERT_TRUE(tx->commit());
  // The reader's count query has finished and holds no old snapshot, so its next query sees the
  // commit.
  EXPECT_EQ(text_of(reader, "SELECT v FROM t"), "one");
}

// The database file grows only when a checkpoint copies the log into it.
TEST(Connection, DeferredCheckpointsRunWhenAskedOrAtTheLimit) {
  struct Case {
    const char* name;
    int limit;
    int commits;
    bool owner_checkpoints;
    bool file_grows;
    int min_frames_left;
    int max_frames_left;
  };
  // Creating the table and each of the 20 inserts commit separately and write at least one frame
  // each, hence at least 21 frames when nothing is checkpointed. With a limit of 8, the commit
  // that brings the log to 8 frames empties it and counting starts again, so between 0 and 7
  // remain.
  const Case cases[] = {
      {"commits below the limit leave the log to its owner", 1000, 20, false, false, 21, 1000},
      {"the owner's checkpoint copies the log and empties it", 1000, 20, true, true, 0, 0},
      {"the commit that reaches the limit checkpoints", 8, 20, false, true, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const auto file = home.root() / "log.sqlite";
    Connection conn = open_or_die(file);
    conn.defer_checkpoints(c.limit);
    EXPECT_EQ(conn.log_frames(), 0);
    ASSERT_TRUE(conn.exec("CREATE TABLE t (v TEXT)"));
    // Measured once the table exists. Its pages are still in the log at this point, so later
    // growth can come only from a checkpoint.
    const auto size_before = std::filesystem::file_size(file);
    for (int i = 0; i < c.commits; ++i)
      ASSERT_TRUE(execute(conn, "INSERT INTO t VALUES (?1)", {std::string(100, 'x')}));
    if (c.owner_checkpoints) {
      ASSERT_TRUE(conn.checkpoint());
    }
    EXPECT_EQ(std::filesystem::file_size(file) > size_before, c.file_grows);
    EXPECT_GE(conn.log_frames(), c.min_frames_left);
    EXPECT_LE(conn.log_frames(), c.max_frames_left);
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM t"), c.commits);
  }
}

TEST(Connection, BusyTimeoutWaitsOutAShortWriteLock) {
  testing::TempHome home;
  const auto file = home.root() / "busy.sqlite";
  {
    Connection setup = open_or_die(file);
    ASSERT_TRUE(setup.exec("CREATE TABLE t (v TEXT)"));
  }

  // The two promises fix the order: the holder reports that it has the write lock, and then keeps
  // it until the main thread is ready to wait for it.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    Connection c = open_or_die(file);
    auto tx = Transaction::begin(c);
    // The promise is set on failure too, otherwise the main thread would wait for it forever.
    if (!tx || !execute(c, "INSERT INTO t VALUES (?1)", {"held"})) {
      locked.set_value();
      return;
    }
    locked.set_value();
    release.get_future().wait();
    // Keeps the lock for a while after the release, so that the waiting insert meets it. The 100
    // ms lie far below the default timeout of 5000 ms.
    std::this_thread::sleep_for(100ms);
    (void)tx->commit();
  });
  locked.get_future().wait();

  OpenOptions impatient;
  impatient.busy_timeout = 0ms;
  Connection no_wait = open_or_die(file, impatient);
  auto refused = execute(no_wait, "INSERT INTO t VALUES (?1)", {"no wait"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().busy()) << refused.error().message();

  // Opened before the release so that the time this takes is not lost from the 100 ms in which the
  // lock is still held.
  Connection waiting = open_or_die(file);
  release.set_value();
  auto written = execute(waiting, "INSERT INTO t VALUES (?1)", {"waited"});
  // Joined before the next assertion, because a failed ASSERT returns and destroying a thread that
  // is still joinable terminates the program.
  holder.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(int_of(waiting, "SELECT COUNT(*) FROM t"), 2);
}

TEST(Connection, ReleasedCacheGivesBackItsPagesAndReadsThemAgain) {
  testing::TempHome home;
  Connection conn = open_or_die(home.root() / "cache.sqlite");
  ASSERT_TRUE(conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"));
  // About 2 MB of rows: a scan of them fills the page cache far beyond what an empty database holds.
  ASSERT_TRUE(conn.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                        "INSERT INTO t(body) SELECT printf('%.1000c', 'x') FROM n;"));
  const auto cache_used = [&] {
    int used = 0, highest = 0;
    // Asks for the bytes this connection's page cache holds now. The final 0 leaves SQLite's
    // high-water mark alone.
    sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  // Summing the lengths reads the rows' pages, which is what fills the cache: 2000 rows of 1000
  // characters.
  EXPECT_EQ(int_of(conn, "SELECT sum(length(body)) FROM t"), 2000 * 1000);
  const int filled = cache_used();
  EXPECT_GT(filled, 1'000'000);
  conn.release_cache();
  // A tenth leaves room for what the connection keeps even with an emptied cache.
  EXPECT_LT(cache_used(), filled / 10);
  // The same answers afterwards, read from the file again.
  EXPECT_EQ(int_of(conn, "SELECT sum(length(body)) FROM t"), 2000 * 1000);
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM t"), 2000);
  // A closed (moved-from) connection has nothing to give back.
  Connection moved = std::move(conn);
  conn.release_cache();
  EXPECT_EQ(int_of(moved, "SELECT count(*) FROM t"), 2000);
}

}  // namespace
}  // namespace vorbellix::db

#include "db/connection.hpp"

#include "core/try.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ascii.hpp"

namespace vorbellix::db {

namespace detail {

// The open handle and the idle cached statements. Cached statements hold it weakly, so a borrow
// that outlives its connection only finalises its statement.
struct ConnectionCore {
  // Idle statements kept per SQL text beyond this are finalised on release; the program's SQL texts
  // are its own constants, so the cache stays far below it in practice.
  static constexpr std::size_t kMaxIdle = 256;

  sqlite3* db = nullptr;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
  std::size_t idle_count = 0;
  // Deferred checkpoints: the log's frames not yet copied into the database, as the last commit or
  // checkpoint left them, and the size at which a commit checkpoints after all (0: SQLite's own).
  int log_frames = 0;
  int checkpoint_limit = 0;

  ~ConnectionCore() {
    for (auto& [sql, list] : idle) {
      for (sqlite3_stmt* s : list) sqlite3_finalize(s);
    }
    // close_v2 defers the close while statements borrowed out of the cache are still alive.
    if (db) sqlite3_close_v2(db);
  }
};

}  // namespace detail

namespace {

DbError closed_error() {
  DbError e;
  e.code = SQLITE_MISUSE;
  e.extended_code = SQLITE_MISUSE;
  e.text = "the database connection is closed";
  return e;
}

// The log's size after a checkpoint: nothing when every frame reached the database (the next
// writer starts the log over), else all of it.
int frames_left(int log, int copied) { return log <= 0 || copied >= log ? 0 : log; }

int on_commit(void* arg, sqlite3* db, const char* schema, int frames) {
  auto& core = *static_cast<detail::ConnectionCore*>(arg);
  core.log_frames = frames;
  if (core.checkpoint_limit > 0 && frames >= core.checkpoint_limit) {
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK)
      core.log_frames = frames_left(log, copied);
  }
  return SQLITE_OK;
}

bool blank(std::string_view rest) {
  for (char c : rest) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Prepares the first statement of `sql`; `tail` receives the rest. A null statement means the
// text up to `tail` held only white space, comments or an empty statement.
Result<sqlite3_stmt*> prepare_first(sqlite3* db, std::string_view sql, std::string_view& tail) {
  sqlite3_stmt* stmt = nullptr;
  const char* end = nullptr;
  tail = std::string_view();
  if (sql.empty()) return stmt;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &end);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(DbError::from_sqlite(db, rc));
  }
  if (end) tail = sql.substr(static_cast<std::size_t>(end - sql.data()));
  return stmt;
}

// Walks `sql` statement by statement; `on_statement` gets each prepared one and may stop the walk
// with an error.
template <class F>
Status each_statement(sqlite3* db, std::string_view sql, F&& on_statement) {
  std::string_view rest = sql;
  while (!blank(rest)) {
    std::string_view tail;
    auto first = VX_TRY(prepare_first(db, rest, tail));
    if (first) {
      VX_TRY(on_statement(Statement(first)));
    }
    if (tail.size() >= rest.size()) break;
    rest = tail;
  }
  return {};
}

// True when `rest` holds nothing SQLite would run: white space, semicolons and comments.
bool only_trivia(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const auto nl = rest.find('\n', i);
      i = nl == std::string_view::npos ? rest.size() : nl + 1;
    } else if (rest.substr(i, 2) == "/*") {
      // An unterminated block comment runs to the end of the text, as in SQLite.
      const auto end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

Result<Statement> prepare_one(sqlite3* db, std::string_view sql) {
  std::string_view tail;
  auto first = VX_TRY(prepare_first(db, sql, tail));
  if (!first) return std::unexpected(DbError::wrapper(DbErrorKind::NotOneStatement, "the SQL text holds no statement"));
  Statement stmt(first);
  if (!only_trivia(tail)) {
    return std::unexpected(
        DbError::wrapper(DbErrorKind::NotOneStatement, "the SQL text holds more than one statement"));
  }
  return stmt;
}

}  // namespace

CachedStatement& CachedStatement::operator=(CachedStatement&& o) noexcept {
  if (this != &o) {
    give_back();
    stmt_ = std::move(o.stmt_);
    key_ = std::move(o.key_);
    core_ = std::move(o.core_);
  }
  return *this;
}

CachedStatement::~CachedStatement() { give_back(); }

void CachedStatement::give_back() {
  sqlite3_stmt* s = stmt_.handle();
  if (!s) return;
  auto core = core_.lock();
  if (!core || core->idle_count >= detail::ConnectionCore::kMaxIdle) return;  // ~Statement finalises
  // Resetting ends the statement's read snapshot, so an idle cached statement never holds one.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  core->idle[std::move(key_)].push_back(stmt_.release());
  ++core->idle_count;
}

Result<Connection> Connection::open(const std::filesystem::path& file, const OpenOptions& options) {
  return open_name(file.string(), false, options);
}

Result<Connection> Connection::open_in_memory(const OpenOptions& options) {
  return open_name(":memory:", true, options);
}

Result<Connection> Connection::open_name(const std::string& name, bool memory, const OpenOptions& options) {
  int flags = 0;
  switch (options.access) {
    case Access::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case Access::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Access::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  flags |= options.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  if (memory) flags |= SQLITE_OPEN_MEMORY;
#ifdef SQLITE_OPEN_EXRESCODE
  if (options.extended_codes) flags |= SQLITE_OPEN_EXRESCODE;
#endif

  auto core = std::make_shared<detail::ConnectionCore>();
  const int rc = sqlite3_open_v2(name.c_str(), &core->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle (when SQLite made one) carries the message; core's destructor closes it.
    return std::unexpected(DbError::from_sqlite(core->db, rc));
  }
  sqlite3_extended_result_codes(core->db, options.extended_codes ? 1 : 0);

  Connection conn(std::move(core));
  VX_TRY(conn.set_busy_timeout(options.busy_timeout));

  if (options.foreign_keys) {
    VX_TRY(conn.exec("PRAGMA foreign_keys = ON;"));
  }

  const char* file_name = sqlite3_db_filename(conn.handle(), "main");
  const bool on_disk = file_name && *file_name;
  if (options.wal && on_disk && options.access != Access::ReadOnly) {
    auto stmt = VX_TRY(conn.prepare("PRAGMA journal_mode = WAL"));
    auto row = VX_TRY(stmt.step());
    auto mode = VX_TRY(row ? stmt.get<std::string>(0) : Result<std::string>(std::string()));
    mode = core::ascii::lower(mode);
    if (mode != "wal") {
      return std::unexpected(DbError::wrapper(
          DbErrorKind::JournalMode, fmt::format("the database refused write-ahead logging (journal mode {})", mode)));
    }
  }
  return conn;
}

Connection::~Connection() = default;

sqlite3* Connection::handle() const { return core_ ? core_->db : nullptr; }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!core_) return std::unexpected(closed_error());
  return prepare_one(core_->db, sql);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  if (!core_) return std::unexpected(closed_error());
  std::string key(sql);
  if (auto it = core_->idle.find(key); it != core_->idle.end() && !it->second.empty()) {
    sqlite3_stmt* s = it->second.back();
    it->second.pop_back();
    --core_->idle_count;
    return CachedStatement(Statement(s), std::move(key), core_);
  }
  auto stmt = VX_TRY(prepare_one(core_->db, sql));
  return CachedStatement(std::move(stmt), std::move(key), core_);
}

Status Connection::exec(FixedSql sql) {
  if (!core_) return std::unexpected(closed_error());
  return each_statement(core_->db, sql.text(), [](Statement stmt) -> Status {
    if (stmt.parameter_count() > 0) {
      return std::unexpected(DbError::wrapper(
          DbErrorKind::ParameterCount, fmt::format("a statement of a fixed SQL batch has parameters: {}", stmt.sql())));
    }
    return stmt.execute();
  });
}

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (!core_) return std::unexpected(closed_error());
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX);
  const int rc = sqlite3_busy_timeout(core_->db, static_cast<int>(ms));
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_sqlite(core_->db, rc));
  return {};
}

void Connection::defer_checkpoints(int limit) {
  if (!core_) return;
  core_->checkpoint_limit = std::max(limit, 1);
  sqlite3_wal_hook(core_->db, on_commit, core_.get());
}

int Connection::log_frames() const { return core_ ? core_->log_frames : 0; }

Status Connection::checkpoint() {
  if (!core_) return std::unexpected(closed_error());
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(core_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_sqlite(core_->db, rc));
  core_->log_frames = frames_left(log, copied);
  return {};
}

std::int64_t Connection::changes() const { return core_ ? sqlite3_changes64(core_->db) : 0; }

std::int64_t Connection::last_insert_rowid() const { return core_ ? sqlite3_last_insert_rowid(core_->db) : 0; }

bool Connection::in_transaction() const { return core_ && sqlite3_get_autocommit(core_->db) == 0; }

void Connection::release_cache() {
  if (core_) sqlite3_db_release_memory(core_->db);
}

}  // namespace vorbellix::db

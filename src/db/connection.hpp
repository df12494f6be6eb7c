#pragma once
// One SQLite connection. It is not safe to use from two threads at once: its owner keeps it behind
// a lock (the connection is opened without SQLite's own mutex by default).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/statement.hpp"

struct sqlite3;

namespace vorbellix::db {

enum class Access { ReadOnly, ReadWrite, ReadWriteCreate };

struct OpenOptions {
  Access access = Access::ReadWriteCreate;
  bool uri = true;              // "file:" names are URIs
  bool no_mutex = true;         // the owner serialises all use
  bool extended_codes = true;
  bool wal = true;              // write-ahead log (not applied to read-only or in-memory databases)
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = false;
};

// SQL text fixed when the program is compiled. Only such text may run as an unchecked batch, so no
// value from outside can become SQL.
class FixedSql {
 public:
  consteval FixedSql(const char* text) : text_(text) {}
  consteval FixedSql(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

namespace detail {
struct ConnectionCore;
}

// A statement borrowed from the connection's cache; on release it is reset, its values are
// cleared, and it goes back to the cache (or is finalised when the connection is gone).
class CachedStatement {
 public:
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  friend class Connection;
  CachedStatement(Statement stmt, std::string key, std::weak_ptr<detail::ConnectionCore> core)
      : stmt_(std::move(stmt)), key_(std::move(key)), core_(std::move(core)) {}
  void give_back();

  Statement stmt_;
  std::string key_;
  std::weak_ptr<detail::ConnectionCore> core_;
};

class Connection {
 public:
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& file, const OpenOptions& options = {});
  // A private database that lives as long as the connection.
  [[nodiscard]] static Result<Connection> open_in_memory(const OpenOptions& options = {});

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Exactly one statement; surrounding white space and comments are allowed.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // A prepared statement kept by its SQL text, for statements run again and again. Two borrows of
  // one text at the same time get two statements.
  [[nodiscard]] Result<CachedStatement> cached(std::string_view sql);
  // Runs every statement of a fixed batch in order (a statement with parameters is refused);
  // result rows are passed over. Statements before a failing one stay done.
  [[nodiscard]] Status exec(FixedSql sql);

  [[nodiscard]] Status set_busy_timeout(std::chrono::milliseconds timeout);
  // Commits stop checkpointing the write-ahead log (copying it into the database and syncing
  // both), so a commit waits for no sync; the owner calls checkpoint() where nobody waits for it.
  // The commit that brings the log to `limit` frames checkpoints all the same, so a log that
  // nobody checkpoints stays bounded.
  void defer_checkpoints(int limit);
  // Frames of the write-ahead log not yet in the database, as the last commit or checkpoint on
  // this connection left them (0 before any).
  int log_frames() const;
  // A passive checkpoint: copies what it can without waiting for other connections.
  [[nodiscard]] Status checkpoint();
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True inside BEGIN ... COMMIT.
  bool in_transaction() const;
  // Gives back the page cache's pages that no statement holds now (the pages read stay cached
  // otherwise, up to SQLite's cache size); later reads take them from the file again.
  void release_cache();

  sqlite3* handle() const;

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
  [[nodiscard]] static Result<Connection> open_name(const std::string& name, bool memory, const OpenOptions& options);

  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace vorbellix::db

// Opening history.sqlite: the schema of a new file, the column-by-column upgrade of older ones,
// the sync-id back-fill and the unique sync-id indexes.
#include <fmt/format.h>

#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/schema.hpp"
#include "db/transaction.hpp"
#include "history/db.hpp"
#include "history/internal/search.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::history::db {

namespace {

constexpr std::string_view kStartupTarget = "vorbellix_lib";

// A new file gets `entries` with its first seventeen columns (through audio_format); the columns
// added later come from the upgrade, so every file ends with the same set.
constexpr sqlite::FixedSql kSchemaScript = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  mode_id TEXT,
  app_bundle_id TEXT,
  language TEXT,
  raw_text TEXT NOT NULL,
  polished_text TEXT,
  stt_provider TEXT,
  stt_model TEXT,
  llm_provider TEXT,
  llm_model TEXT,
  latency_ms_json TEXT,
  cost_usd REAL,
  injected_ok INTEGER NOT NULL DEFAULT 0,
  audio BLOB,
  audio_ms INTEGER,
  audio_format TEXT
);
CREATE INDEX IF NOT EXISTS entries_created_at ON entries (created_at DESC);
CREATE TABLE IF NOT EXISTS notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  day TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS notes_day ON notes (day DESC, id DESC);
CREATE TABLE IF NOT EXISTS dismissed_corrections (
  from_key TEXT NOT NULL,
  to_text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (from_key, to_text)
);
CREATE TABLE IF NOT EXISTS term_uses (
  term TEXT PRIMARY KEY,
  uses INTEGER NOT NULL,
  last_used TEXT NOT NULL
);
)sql";

// Settings of this connection only (SQLite keeps none of them in the file). With the write-ahead
// log, NORMAL syncs at checkpoints instead of at every commit: a committed row survives a crash of
// the program (its frames are already in the log file), and only the last commits before a power
// cut can be lost. The sync per commit was most of the time between a dictation's key release and
// its paste.
constexpr sqlite::FixedSql kConnectionSettings = "PRAGMA synchronous = NORMAL;";

constexpr sqlite::FixedSql kSyncIdIndexes =
    "CREATE UNIQUE INDEX IF NOT EXISTS entries_sync_id ON entries (sync_id);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS notes_sync_id ON notes (sync_id);";

struct Pending {
  std::int64_t id;
  std::string created_at;
};

std::string_view unique_index_of(std::string_view table) {
  return table == "notes" ? std::string_view("notes_sync_id") : std::string_view("entries_sync_id");
}

// Rows read by `sql` (id, created_at) into `out`.
sqlite::Status collect(sqlite::Connection& conn, const std::string& sql, std::vector<Pending>& out) {
  return sqlite::query_all(conn, sql, {}, [&](const sqlite::Row& row) -> sqlite::Status {
    auto id = VX_TRY(row.get<std::int64_t>(0));
    auto created = VX_TRY(row.get<std::optional<std::string>>(1));
    out.push_back({id, created.value_or(std::string())});
    return {};
  });
}

}  // namespace

const std::vector<AddedColumn> kAddedColumns = {
    {"entries", "audio", "BLOB"},
    {"entries", "audio_ms", "INTEGER"},
    {"entries", "audio_format", "TEXT"},
    {"entries", "edited_text", "TEXT"},
    {"entries", "language_confidence", "REAL"},
    {"entries", "language_low_confidence", "INTEGER"},
    {"entries", "corrections", "TEXT"},
    {"entries", "applied", "TEXT"},
    {"entries", "sync_id", "TEXT"},
    {"notes", "sync_id", "TEXT"},
};

Result<void> ensure_column(sqlite::Connection& conn, std::string_view table, std::string_view column,
                           std::string_view type) {
  VX_TRY_AS(sqlite::ensure_column(conn, table, column, type), HistoryError::from_db);
  return {};
}

std::uint64_t sync_id_time(std::string_view created_at, const core::Clock& clock) {
  std::int64_t ms = 0;
  if (auto parsed = core::rfc3339::parse(created_at)) {
    ms = core::rfc3339::unix_ms(parsed->instant);
  } else {
    ms = clock.now_ms();
  }
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<void> backfill_sync_ids(sqlite::Connection& conn, std::string_view table, const core::Clock& clock) {
  if (!sqlite::is_identifier(table)) {
    return std::unexpected(HistoryError::from_db(
        sqlite::DbError::wrapper(sqlite::DbErrorKind::InvalidIdentifier, fmt::format("invalid table name: \"{}\"", table))));
  }
  std::vector<Pending> missing;
  VX_TRY_AS(collect(conn, fmt::format("SELECT id, created_at FROM {} WHERE sync_id IS NULL", table), missing),
            HistoryError::from_db);

  // Rows that share a sync id with an earlier row (lowest id first) would keep the unique index
  // from being made, and history would stay unavailable at every start. Once the index exists no
  // two rows can share an id, so an up-to-date file skips the scan.
  std::vector<Pending> shared;
  auto indexed = VX_TRY_AS(sqlite::query_one(conn, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type = 'index' AND name = ?1",
                                   {unique_index_of(table)}, [](const sqlite::Row& r) { return r.get<bool>(0); }), HistoryError::from_db);
  if (!indexed.value_or(false)) {
    const std::string sql = fmt::format(
        "SELECT id, created_at FROM {0} WHERE sync_id IS NOT NULL AND id NOT IN "
        "(SELECT MIN(id) FROM {0} WHERE sync_id IS NOT NULL GROUP BY sync_id) ORDER BY id",
        table);
    VX_TRY_AS(collect(conn, sql, shared), HistoryError::from_db);
  }
  if (missing.empty() && shared.empty()) return {};

  auto tx = VX_TRY_AS(sqlite::Transaction::begin(conn), HistoryError::from_db);
  {
    auto update = VX_TRY_AS(conn.prepare(fmt::format("UPDATE {} SET sync_id = ?2 WHERE id = ?1", table)), HistoryError::from_db);
    for (const auto* list : {&missing, &shared}) {
      for (const Pending& row : *list) {
        auto id = vorbellix_sync::new_sync_id(sync_id_time(row.created_at, clock));
        if (!id) return std::unexpected(HistoryError::sync_id(id.error().message()));
        update.reset();
        VX_TRY_AS(update.bind_all({row.id, *id}), HistoryError::from_db);
        VX_TRY_AS(update.execute(), HistoryError::from_db);
      }
    }
  }
  VX_TRY_AS(tx.commit(), HistoryError::from_db);
  if (!shared.empty()) {
    core::log::warn(kLogTarget, "gave {} rows of {} fresh sync ids: they shared one with an earlier row",
                    shared.size(), table);
  }
  return {};
}

Result<sqlite::Connection> open(const std::filesystem::path& data_folder, const core::Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  if (ec) return std::unexpected(HistoryError::io(core::fs::io_text(ec)));

  sqlite::OpenOptions options;
  options.access = sqlite::Access::ReadWriteCreate;
  options.uri = true;
  options.no_mutex = true;
  options.extended_codes = true;
  options.busy_timeout = std::chrono::milliseconds{5000};
  options.wal = false;  // the schema script turns it on
  auto conn = VX_TRY_AS(sqlite::Connection::open(data_folder / std::string(kFileName), options), HistoryError::from_db);

  VX_TRY_AS(conn.exec(kSchemaScript), HistoryError::from_db);
  VX_TRY_AS(conn.exec(kConnectionSettings), HistoryError::from_db);
  conn.defer_checkpoints(kCheckpointLimitFrames);
  for (const AddedColumn& c : kAddedColumns) {
    if (c.column == "sync_id") continue;
    VX_TRY(history::db::ensure_column(conn, c.table, c.column, c.type));
  }
  for (std::string_view table : {std::string_view("entries"), std::string_view("notes")}) {
    VX_TRY(history::db::ensure_column(conn, table, "sync_id", "TEXT"));
    VX_TRY(backfill_sync_ids(conn, table, clock));
  }
  VX_TRY_AS(conn.exec(kSyncIdIndexes), HistoryError::from_db);
  VX_TRY(ensure_search_index(conn));
  return conn;
}

Result<sqlite::Connection> open(const std::filesystem::path& data_folder) {
  return open(data_folder, core::SystemClock{});
}

void checkpoint_if_due(HistoryDb& h) {
  if (h.conn.log_frames() < kCheckpointFrames) return;
  if (auto ok = h.conn.checkpoint(); !ok)
    core::log::warn(kLogTarget, "could not checkpoint history.sqlite: {}", ok.error().message());
}

std::optional<HistoryDb> open_at_launch(const std::filesystem::path& data_folder, std::uint32_t retention_days,
                                        const core::Clock& clock) {
  auto conn = open(data_folder, clock);
  if (!conn) {
    core::log::error(kStartupTarget, "history unavailable: {}", conn.error().detail);
    return std::nullopt;
  }
  HistoryDb h{nullptr, std::move(*conn)};
  auto purged = purge_expired(h, retention_days, clock);
  if (!purged) {
    core::log::error(kStartupTarget, "could not purge history: {}", purged.error().message());
  } else if (*purged > 0) {
    core::log::info(kStartupTarget, "purged {} expired history entries", *purged);
  }
  return h;
}

}  // namespace vorbellix::history::db

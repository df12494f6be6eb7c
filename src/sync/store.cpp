/*
 * Opens the sync database with owner-only access, ties it to one master key and reads and writes
 * its rows. Opening runs in a fixed order: derive the keys, prepare folders and file, run the
 * schema, compare the stored key id, then settle the device id and build the shared store. A file
 * made under another key is deleted and created afresh. The meta and record functions take a bare
 * connection, so a caller working on an open store must hold its connection lock around them.
 * Failures from the database and the sync core are converted to SyncStoreError on the way out.
 */
#include "sync/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/paths.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync {

namespace {

namespace fs = std::filesystem;
using vorbellix_sync::SyncError;

// Every open runs it: there is no schema version, each statement is idempotent.
constexpr db::FixedSql kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "CREATE TABLE IF NOT EXISTS sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS sync_records (\n"
    "  record_id TEXT PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  scope TEXT,\n"
    "  key TEXT,\n"
    "  parent TEXT,\n"
    "  hlc TEXT NOT NULL,\n"
    "  deleted INTEGER NOT NULL DEFAULT 0,\n"
    "  opaque INTEGER NOT NULL DEFAULT 0,\n"
    "  pending INTEGER NOT NULL DEFAULT 0,\n"
    "  plaintext TEXT,\n"
    "  plain_hash BLOB,\n"
    "  envelope BLOB,\n"
    "  dirty INTEGER NOT NULL DEFAULT 0,\n"
    "  server_seq INTEGER,\n"
    "  created_ms INTEGER,\n"
    "  created_here INTEGER NOT NULL DEFAULT 0,\n"
    "  tombstoned_at TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS sync_records_dirty ON sync_records(dirty) WHERE dirty = 1;\n"
    "CREATE INDEX IF NOT EXISTS sync_records_kind_key ON sync_records(kind, key);\n"
    "CREATE INDEX IF NOT EXISTS sync_records_parent ON sync_records(parent);\n"
    "CREATE INDEX IF NOT EXISTS sync_records_pending ON sync_records(pending) WHERE pending = 1;\n";

constexpr std::string_view kMetaGet = "SELECT value FROM sync_meta WHERE key = ?1";
// An upsert: the first write of a key inserts it and later ones replace its value, so callers need
// not know whether it exists.
constexpr std::string_view kMetaSet =
    "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// The column order must stay that of kRecordColumns, because record_from_row reads by position and
// not by name.
constexpr std::string_view kLoadRecord =
    "SELECT record_id, kind, scope, key, parent, hlc, deleted, opaque, pending, plaintext, plain_hash, envelope, "
    "dirty, server_seq, created_ms, created_here, tombstoned_at FROM sync_records WHERE record_id = ?1";
constexpr std::string_view kRecordsByParent =
    "SELECT record_id, kind, scope, key, parent, hlc, deleted, opaque, pending, plaintext, plain_hash, envelope, "
    "dirty, server_seq, created_ms, created_here, tombstoned_at FROM sync_records WHERE parent = ?1 ORDER BY rowid";
// REPLACE deletes a row with the same record_id and inserts a new one. Every column is therefore
// overwritten, and the row gets a new rowid, which can move it to the end of reads ordered by
// rowid.
constexpr std::string_view kInsertRecord =
    "INSERT OR REPLACE INTO sync_records (record_id, kind, scope, key, parent, hlc, deleted, opaque, pending, "
    "plaintext, plain_hash, envelope, dirty, server_seq, created_ms, created_here, tombstoned_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// A column of a whole-row read must have the type the row needs; NULL only where it may.
db::Result<std::string> text_column(const db::Row& row, int i) {
  // SQLite types belong to each value and not to the column, so a TEXT column can still hold a
  // blob. Checking first reports such a value as an error instead of letting a conversion hide it.
  if (row.type(i) != db::ColumnType::Text)
    return std::unexpected(db::DbError::wrapper(db::DbErrorKind::Sqlite, "column " + std::to_string(i) + " is not text"));
  return row.get<std::string>(i);
}
db::Result<std::optional<std::string>> opt_text_column(const db::Row& row, int i) {
  if (row.is_null(i)) return std::optional<std::string>();
  return VX_TRY(text_column(row, i));
}
db::Result<std::optional<db::Blob>> opt_blob_column(const db::Row& row, int i) {
  if (row.is_null(i)) return std::optional<db::Blob>();
  if (row.type(i) != db::ColumnType::Blob)
    return std::unexpected(db::DbError::wrapper(db::DbErrorKind::Sqlite, "column " + std::to_string(i) + " is not a blob"));
  return std::optional<db::Blob>(VX_TRY(row.get<db::Blob>(i)));
}
db::Result<std::int64_t> int_column(const db::Row& row, int i) {
  if (row.type(i) != db::ColumnType::Integer)
    return std::unexpected(db::DbError::wrapper(db::DbErrorKind::Sqlite, "column " + std::to_string(i) + " is not an integer"));
  return row.get<std::int64_t>(i);
}
db::Result<std::optional<std::int64_t>> opt_int_column(const db::Row& row, int i) {
  if (row.is_null(i)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(VX_TRY(int_column(row, i)));
}

// Creates each missing folder of `dir` with owner-only access; existing folders keep theirs.
std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  // Grows the path one part at a time: "/a/b" is tried as "/", "/a" and "/a/b", the root being
  // skipped.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (at.empty() || at == at.root_path()) continue;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    // Creating first and looking afterwards means that a folder made by another process in the
    // meantime is no error. An existing entry passes only if it is a directory, or a link that
    // leads to one.
    if (errno == EEXIST) {
      std::error_code ec;
      if (fs::is_directory(at, ec)) continue;
      return std::unexpected(at.string() + ": not a folder");
    }
    return std::unexpected(at.string() + ": " + std::strerror(errno));
  }
  return {};
}

// SQLite gives the "-wal" and "-shm" files the mode of the database file, so a database made 0600
// before SQLite opens it keeps all three owner-only. Files left by an older build are narrowed.
std::expected<void, std::string> prepare_private_file(const fs::path& path) {
  // The mode given to open counts only when the file is created, hence the fchmod below for one
  // that already exists. O_NOFOLLOW makes the open fail if the last path part is a symbolic link,
  // so the link's target is never opened or changed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  const int rc = ::fchmod(fd, 0600);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(path.string() + ": " + std::strerror(err));
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = path.string() + suffix;
    // The companions exist only at times, so a missing one is fine; any other failure stops the
    // open.
    if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT)
      return std::unexpected(companion.string() + ": " + std::strerror(errno));
  }
  return {};
}

SyncStoreError core_error(SyncError e) { return SyncStoreError::from_core(std::move(e)); }

}  // namespace

// The indexes 0 to 16 follow kRecordColumns, so a column added there must be added here, in both
// whole-row SELECTs and in insert_record. The first column of the wrong type ends the read with
// its error, and no partial row is returned. Flags are integers in the table, and any nonzero
// value reads as true.
db::Result<SyncRecordRow> record_from_row(const db::Row& row) {
  SyncRecordRow r;
  r.record_id = VX_TRY(text_column(row, 0));
  r.kind = VX_TRY(text_column(row, 1));
  r.scope = VX_TRY(opt_text_column(row, 2));
  r.key = VX_TRY(opt_text_column(row, 3));
  r.parent = VX_TRY(opt_text_column(row, 4));
  r.hlc = VX_TRY(text_column(row, 5));
  r.deleted = VX_TRY(int_column(row, 6)) != 0;
  r.opaque = VX_TRY(int_column(row, 7)) != 0;
  r.pending = VX_TRY(int_column(row, 8)) != 0;
  r.plaintext = VX_TRY(opt_text_column(row, 9));
  r.plain_hash = VX_TRY(opt_blob_column(row, 10));
  r.envelope = VX_TRY(opt_blob_column(row, 11));
  r.dirty = VX_TRY(int_column(row, 12)) != 0;
  r.server_seq = VX_TRY(opt_int_column(row, 13));
  r.created_ms = VX_TRY(opt_int_column(row, 14));
  r.created_here = VX_TRY(int_column(row, 15)) != 0;
  r.tombstoned_at = VX_TRY(opt_text_column(row, 16));
  return r;
}

std::string SyncStoreError::message() const {
  switch (kind) {
    case Kind::Sqlite: return "sync database: " + detail;
    case Kind::Directory: return "could not create the sync directory: " + detail;
    case Kind::Core: return "sync core: " + detail;
    case Kind::Json: return "sync JSON: " + detail;
    case Kind::History: return "history: " + detail;
    case Kind::Meetings: return "meetings: " + detail;
    case Kind::Settings: return "settings: " + detail;
    case Kind::NotSetUp: return "sync is not set up: " + detail;
    // The one kind whose text leaves out detail.
    case Kind::Unavailable: return "the sync state is unavailable";
  }
  return detail;
}

SyncStoreError SyncStoreError::from_db(db::DbError e) {
  // The message is taken before e is moved into the result; the other way round it would be read
  // from a moved-from error. from_core keeps the same order.
  SyncStoreError out{Kind::Sqlite, e.message(), {}, {}};
  out.sqlite = std::move(e);
  return out;
}

SyncStoreError SyncStoreError::from_core(vorbellix_sync::SyncError e) {
  SyncStoreError out{Kind::Core, e.message(), {}, {}};
  out.core = std::move(e);
  return out;
}

SyncRecordRow new_record_row(std::string record_id, std::string kind, std::string hlc) {
  SyncRecordRow r;
  r.record_id = std::move(record_id);
  r.kind = std::move(kind);
  r.hlc = std::move(hlc);
  return r;
}

SyncStore::SyncStore(vorbellix_sync::SyncKeys keys, std::shared_ptr<const core::Clock> clock, db::Connection conn,
                     std::uint32_t node_id, std::uint32_t key_version)
    : keys_(keys),
      clock_(std::move(clock)),
      connection_("sync store connection", std::move(conn)),
      node_id_(node_id),
      key_version_(key_version) {}

// shared_from_this needs the store to be owned by a shared_ptr already, as it is when
// new_sync_store makes it; on a store held any other way it throws std::bad_weak_ptr.
capture::Handle SyncStore::capture_handle() { return capture::Handle(shared_from_this(), &changes_); }

// Copies the handle while the slot is locked, so the caller's store stays alive even if the slot
// is emptied or refilled right after.
StoreHandle current_store(StoreSlot& slot) {
  auto g = slot.lock();
  if (!g) return nullptr;
  return **g;
}

std::filesystem::path sync_db_path() { return core::paths::profile_data_dir() / kSyncDbFile; }

// Each of the three removals is tried whatever the one before gave, and no result is reported.
void remove_sync_db(const std::filesystem::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path.string() + "-wal", ec);
  fs::remove(path.string() + "-shm", ec);
}

// The folder and the file get their modes before SQLite touches the path, because SQLite would
// otherwise create the file with its own default mode.
Result<db::Connection> open_sync_db(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    VX_TRY_AS(create_private_dirs(path.parent_path()),
              [](const auto& why) { return SyncStoreError::of(SyncStoreError::Kind::Directory, why); });
  }
  VX_TRY_AS(prepare_private_file(path), [](const auto& why) { return SyncStoreError::of(SyncStoreError::Kind::Sqlite, why); });
  db::OpenOptions options;
  options.uri = false;
  options.wal = false;  // the schema batch sets it
  auto conn = VX_TRY_AS(db::Connection::open(path, options), SyncStoreError::from_db);
  VX_TRY_AS(conn.exec(kSchema), SyncStoreError::from_db);
  return conn;
}

std::string key_id(std::span<const std::uint8_t> id_namespace) {
  const auto digest = vorbellix_sync::sha256_digest(id_namespace);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // High half of the byte first, so 0xA3 becomes "a3" and 0x0F becomes "0f".
    out.push_back(kHexDigits[digest[i] >> 4]);
    out.push_back(kHexDigits[digest[i] & 0x0F]);
  }
  return out;
}

Result<StoreHandle> open_sync_store(std::shared_ptr<const core::Clock> clock, std::span<const std::uint8_t> master_key,
                                    std::uint32_t key_version, const std::optional<std::string>& device_id, bool reset) {
  return open_sync_store_at(sync_db_path(), std::move(clock), master_key, key_version, device_id, reset);
}

Result<StoreHandle> open_sync_store_at(const std::filesystem::path& path, std::shared_ptr<const core::Clock> clock,
                                       std::span<const std::uint8_t> master_key, std::uint32_t key_version,
                                       const std::optional<std::string>& device_id, bool reset) {
  // Comes before anything is deleted: a master key that the derivation rejects returns here with
  // the existing file untouched, even when reset is set.
  const auto keys = VX_TRY_AS(vorbellix_sync::derive_sync_keys(master_key), core_error);
  const std::string id = key_id(keys.id_namespace);
  if (reset) remove_sync_db(path);
  auto conn = VX_TRY(open_sync_db(path));
  const auto stored_id = VX_TRY(meta_get(conn, "key_id"));
  // A new file has no key_id and passes straight through, as does one written under the same key.
  if (stored_id && *stored_id != id) {
    // The file belongs to another master key: nothing in it can be used.
    { auto closing = std::move(conn); }
    // The block above has moved the connection into a local and destroyed it, so the database is
    // closed before its files go. conn is then given a new connection to an empty file.
    remove_sync_db(path);
    conn = VX_TRY(open_sync_db(path));
  }
  VX_TRY(meta_set(conn, "key_id", id));
  std::optional<std::string> device = device_id;
  // Falls back to the id stored by an earlier open. After a reset or a change of key the file is
  // new and holds none, so the caller must then pass device_id or gets NotSetUp.
  if (!device) device = VX_TRY(meta_get(conn, "device_id"));
  if (!device) return std::unexpected(SyncStoreError::of(SyncStoreError::Kind::NotSetUp, "no device id"));
  return new_sync_store(std::move(conn), master_key, *device, key_version, std::move(clock));
}

Result<StoreHandle> new_sync_store(db::Connection conn, std::span<const std::uint8_t> master_key,
                                   const std::string& device_id, std::uint32_t key_version,
                                   std::shared_ptr<const core::Clock> clock) {
  // The device id and the master key are both checked before the first meta write, so a bad one
  // leaves the table as it was. The connection then moves into the store, which is its only owner
  // from there on.
  const auto node = VX_TRY_AS(vorbellix_sync::parse_node_id(device_id), core_error);
  const auto keys = VX_TRY_AS(vorbellix_sync::derive_sync_keys(master_key), core_error);
  VX_TRY(meta_set(conn, "device_id", device_id));
  VX_TRY(meta_set(conn, "family", "macos"));
  VX_TRY(meta_set(conn, "key_version", std::to_string(key_version)));
  return std::make_shared<SyncStore>(keys, std::move(clock), std::move(conn), node, key_version);
}

Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key) {
  return VX_TRY_AS(db::query_one(conn, kMetaGet, {key}, [](const db::Row& row) { return text_column(row, 0); }),
                   SyncStoreError::from_db);
}

Status meta_set(db::Connection& conn, std::string_view key, std::string_view value) {
  VX_TRY_AS(db::execute(conn, kMetaSet, {key, value}), SyncStoreError::from_db);
  return {};
}

Status set_bootstrap_state(SyncStore& store, std::string_view value) {
  auto conn = store.connection().lock();
  // The lock is held until return and so covers the write. Taking it here means a caller that
  // already holds the connection lock must use meta_set directly.
  if (!conn) return std::unexpected(SyncStoreError::unavailable());
  return meta_set(**conn, "bootstrap_state", value);
}

Result<std::optional<SyncRecordRow>> load_record(db::Connection& conn, std::string_view record_id) {
  return VX_TRY_AS(db::query_one(conn, kLoadRecord, {record_id}, record_from_row), SyncStoreError::from_db);
}

Result<std::vector<SyncRecordRow>> records_by_parent(db::Connection& conn, std::string_view parent) {
  std::vector<SyncRecordRow> rows;
  // A row that does not convert hands its error back through the callback, so the caller gets the
  // error and not a shortened list.
  VX_TRY_AS(db::query_all(conn, kRecordsByParent, {parent}, [&](const db::Row& row) -> db::Status {
              rows.push_back(VX_TRY(record_from_row(row)));
              return {};
            }),
            SyncStoreError::from_db);
  return rows;
}

Status insert_record(db::Connection& conn, const SyncRecordRow& r) {
  // The position in this array is the parameter number: record_id is ?1 and tombstoned_at is ?17.
  // Flags are written as exactly 0 or 1, which the partial indexes and the select clauses rely on
  // when they test for = 1.
  const db::Arg args[] = {r.record_id, r.kind,      r.scope,        r.key,      r.parent,     r.hlc,
                          r.deleted ? 1 : 0, r.opaque ? 1 : 0, r.pending ? 1 : 0, r.plaintext, r.plain_hash, r.envelope,
                          r.dirty ? 1 : 0, r.server_seq, r.created_ms, r.created_here ? 1 : 0, r.tombstoned_at};
  VX_TRY_AS(db::execute(conn, kInsertRecord, std::span<const db::Arg>(args)), SyncStoreError::from_db);
  return {};
}

}  // namespace vorbellix::sync

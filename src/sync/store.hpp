#pragma once
// The sync store: sync.sqlite in the running profile's data folder, and the open handle that owns
// its connection together with the keys derived from the account's master key, this device's node
// id, the one queue of captured changes and the engine's waker.
//
// Locks: the connection, the change queue and the waker each have their own; the queue and waker
// locks are never held while the connection lock is taken. All fields but those three are set
// when the store is built and never change.
//
//   auto store = open_sync_store(clock, master, 1, device_id, /*reset=*/false);
//   history.capture = (*store)->capture_handle();   // row writers queue into the store
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "db/connection.hpp"
#include "sync/capture.hpp"
#include "sync/error.hpp"
#include "vorbellix_sync/crypto/seal.hpp"
#include "vorbellix_sync/error.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix::sync {

inline constexpr std::string_view kSyncDbFile = "sync.sqlite";

// The columns of `sync_records`, in order; every whole-row read selects them and every write binds
// ?1 to ?17 in this order.
inline constexpr std::string_view kRecordColumns =
    "record_id, kind, scope, key, parent, hlc, deleted, opaque, pending, plaintext, plain_hash, envelope, dirty, "
    "server_seq, created_ms, created_here, tombstoned_at";

// One row of `sync_records`.
struct SyncRecordRow {
  std::string record_id;
  std::string kind;
  std::optional<std::string> scope;
  std::optional<std::string> key;
  std::optional<std::string> parent;
  std::string hlc;
  bool deleted = false;
  bool opaque = false;
  bool pending = false;
  std::optional<std::string> plaintext;
  std::optional<db::Blob> plain_hash;
  std::optional<db::Blob> envelope;
  bool dirty = false;
  std::optional<std::int64_t> server_seq;
  std::optional<std::int64_t> created_ms;
  bool created_here = false;
  std::optional<std::string> tombstoned_at;

  bool operator==(const SyncRecordRow&) const = default;
};
SyncRecordRow new_record_row(std::string record_id, std::string kind, std::string hlc);

// The open store. Shared by reference counting: the engine, the current-store slot and the history
// and meetings handles (through capture_handle) hold it.
class SyncStore : public std::enable_shared_from_this<SyncStore> {
 public:
  SyncStore(vorbellix_sync::SyncKeys keys, std::shared_ptr<const core::Clock> clock, db::Connection conn,
            std::uint32_t node_id, std::uint32_t key_version);

  const std::array<std::uint8_t, 32>& enc_key() const { return keys_.enc_key; }
  const std::array<std::uint8_t, 16>& id_namespace() const { return keys_.id_namespace; }
  std::int64_t now_ms() const { return clock_->now_ms(); }
  std::uint32_t node_id() const { return node_id_; }
  std::uint32_t key_version() const { return key_version_; }
  vorbellix_sync::Platform platform() const { return vorbellix_sync::Platform::Macos; }

  core::Guarded<db::Connection>& connection() { return connection_; }
  capture::ChangeQueue& changes() { return changes_; }
  // The store's queue as the row writers hold it; the handle keeps the whole store alive.
  capture::Handle capture_handle();

 private:
  vorbellix_sync::SyncKeys keys_;
  std::shared_ptr<const core::Clock> clock_;
  core::Guarded<db::Connection> connection_;
  capture::ChangeQueue changes_;
  std::uint32_t node_id_;
  std::uint32_t key_version_;
};
using StoreHandle = std::shared_ptr<SyncStore>;

// The process-wide current store: filled while sync runs for the signed-in account.
using StoreSlot = core::Guarded<StoreHandle>;
// The current store; nothing when none is open or the slot's lock is poisoned.
StoreHandle current_store(StoreSlot& slot);

// Creates missing folders (0700), opens sync.sqlite (0600, and so its "-wal" and "-shm") and runs
// the schema batch.
[[nodiscard]] Result<db::Connection> open_sync_db(const std::filesystem::path& path);
// <running profile's data folder>/sync.sqlite
std::filesystem::path sync_db_path();
// Removes sync.sqlite and its "-wal" and "-shm" companions; a missing file is no error.
void remove_sync_db(const std::filesystem::path& path);

// Opens the store for a master key: a file that belongs to another master key is discarded, and
// `reset` discards it whatever key it belongs to.
[[nodiscard]] Result<StoreHandle> open_sync_store(std::shared_ptr<const core::Clock> clock,
                                                  std::span<const std::uint8_t> master_key, std::uint32_t key_version,
                                                  const std::optional<std::string>& device_id, bool reset);
[[nodiscard]] Result<StoreHandle> open_sync_store_at(const std::filesystem::path& path,
                                                     std::shared_ptr<const core::Clock> clock,
                                                     std::span<const std::uint8_t> master_key,
                                                     std::uint32_t key_version,
                                                     const std::optional<std::string>& device_id, bool reset);
[[nodiscard]] Result<StoreHandle> new_sync_store(db::Connection conn, std::span<const std::uint8_t> master_key,
                                                 const std::string& device_id, std::uint32_t key_version,
                                                 std::shared_ptr<const core::Clock> clock);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the id namespace.
std::string key_id(std::span<const std::uint8_t> id_namespace);

[[nodiscard]] Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key);
[[nodiscard]] Status meta_set(db::Connection& conn, std::string_view key, std::string_view value);
[[nodiscard]] Status set_bootstrap_state(SyncStore& store, std::string_view value);

// One row read with the columns of kRecordColumns, in order.
[[nodiscard]] db::Result<SyncRecordRow> record_from_row(const db::Row& row);
[[nodiscard]] Result<std::optional<SyncRecordRow>> load_record(db::Connection& conn, std::string_view record_id);
[[nodiscard]] Result<std::vector<SyncRecordRow>> records_by_parent(db::Connection& conn, std::string_view parent);
[[nodiscard]] Status insert_record(db::Connection& conn, const SyncRecordRow& row);

}  // namespace vorbellix::sync

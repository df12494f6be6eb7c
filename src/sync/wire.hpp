#pragma once
// The JSON bodies exchanged with the sync service and their strict readers. Every reader refuses a
// body that repeats a member, lacks a required one, or holds a member of the wrong type; members it
// does not know are skipped. Byte strings travel as base64url without "=" padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "vorbellix_sync/crypto/wrap.hpp"

namespace vorbellix::sync::transport {

using core::json::Json;
using Bytes = std::vector<std::uint8_t>;

// One record as this device pushes it.
struct OutgoingRecord {
  std::string record_id;
  std::string kind;
  std::string hlc;
  Bytes nonce;
  Bytes ciphertext;
  std::uint32_t key_version = 0;
  bool deleted = false;
};

// A record as the service sends it (a pull page's element, a stale push result's current copy).
struct WireRecord {
  std::string record_id;
  std::string kind;
  std::string hlc;
  bool deleted = false;
  std::uint32_t key_version = 0;
  std::uint64_t seq = 0;
  std::optional<std::string> ciphertext;
  std::optional<std::string> nonce;
  std::uint64_t size = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> updated_at;
};

// A received record with its byte strings decoded; undecodable ones are empty.
struct RemoteRecord {
  std::string record_id;
  std::string kind;
  std::string hlc;
  Bytes nonce;
  Bytes ciphertext;
  std::optional<std::string> device_id;
  std::uint64_t seq = 0;
  std::uint32_t key_version = 0;
  bool deleted = false;
  bool operator==(const RemoteRecord&) const = default;
};

struct Usage {
  std::uint64_t bytes_used = 0;
  std::optional<std::uint64_t> bytes_limit;
  std::uint64_t record_count = 0;
  bool operator==(const Usage&) const = default;
};

struct WirePushResult {
  std::string record_id;
  std::string status;
  std::optional<std::uint64_t> seq;
  std::optional<WireRecord> current;
  std::optional<std::string> reason;
};

struct WirePushResponse {
  std::vector<WirePushResult> results;
  Usage usage;
  std::string server_time;
};

struct PushOutcome {
  enum class Kind { Accepted, Stale, Invalid, Unrecognised };
  Kind kind = Kind::Unrecognised;
  std::uint64_t seq = 0;          // Accepted
  RemoteRecord current;           // Stale
  std::string reason;             // Invalid
};

struct PushReply {
  std::vector<std::pair<std::string, PushOutcome>> results;
  Usage usage;
  std::int64_t server_time_ms = 0;
};

struct WireStatus {
  bool enabled = false;
  Usage usage;
  std::string server_time;
  std::optional<std::uint32_t> key_version;
  std::uint64_t purged_before_seq = 0;
  std::uint64_t last_seq = 0;
  std::vector<std::string> key_backups;
};

struct RemoteStatus {
  bool enabled = false;
  Usage usage;
  std::int64_t server_time_ms = 0;
  std::optional<std::uint32_t> key_version;
  std::uint64_t purged_before_seq = 0;
  std::uint64_t last_seq = 0;
  std::vector<std::string> key_backups;
};

struct WirePullPage {
  std::vector<WireRecord> records;
  bool has_more = false;
  std::uint64_t next_after = 0;
  std::string server_time;
  std::optional<Usage> usage;
  std::uint64_t purged_before_seq = 0;
};

struct WireManifestEntry {
  std::string record_id;
  std::string kind;
  std::string hlc;
  bool deleted = false;
  std::uint64_t seq = 0;
  bool operator==(const WireManifestEntry&) const = default;
};

struct WireManifest {
  std::vector<WireManifestEntry> records;
  bool has_more = false;
  std::uint64_t next_after = 0;
};

struct WireKdf {
  std::string alg;
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt;
};

struct WireBackup {
  std::string slot;
  std::uint32_t key_version = 0;
  WireKdf kdf;
  std::string nonce;
  std::string wrapped_key;
};

struct WireKeySet {
  std::vector<WireBackup> backups;
  std::uint32_t key_version = 0;
};

// The readers, each over an already parsed value. A fault reads like "missing field `seq`".
[[nodiscard]] core::json::De<WireRecord> read_wire_record(const Json& v);
[[nodiscard]] core::json::De<Usage> read_usage(const Json& v);
[[nodiscard]] core::json::De<WirePushResponse> read_push_response(const Json& v);
[[nodiscard]] core::json::De<WireStatus> read_status(const Json& v);
[[nodiscard]] core::json::De<WirePullPage> read_pull_page(const Json& v);
[[nodiscard]] core::json::De<WireManifest> read_manifest(const Json& v);
[[nodiscard]] core::json::De<WireKeySet> read_key_set(const Json& v);

// Trailing "=" cut, then strict base64url without padding; anything that does not decode gives
// empty bytes.
Bytes decode_bytes(std::string_view text);
std::string encode_bytes(std::span<const std::uint8_t> bytes);

// The received record with its nonce and ciphertext decoded; never fails.
RemoteRecord remote_record(const WireRecord& wire);
// The push result as this device acts on it.
PushOutcome push_outcome(const WirePushResult& result);

// {"records": [...]}: all seven members of every record, tombstones included.
Json push_body(const std::vector<OutgoingRecord>& records);
// The wire form of one wrapped copy of the master key.
Json backup_to_wire(const vorbellix_sync::WrappedKey& key);
// {"key_version", "backups", "create": true}.
Json put_keys_body(std::uint32_t key_version, const std::vector<vorbellix_sync::WrappedKey>& keys);

// The copies this version can open (slot "passphrase" or "recovery", kdf "argon2id"), in the
// service's order, and the set's key version.
struct KeyBackups {
  std::vector<vorbellix_sync::WrappedKey> backups;
  std::uint32_t key_version = 0;
};
KeyBackups key_backups_from_wire(const WireKeySet& set);

}  // namespace vorbellix::sync::transport

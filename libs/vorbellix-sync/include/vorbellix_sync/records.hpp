#pragma once
// Record kinds, the plaintext envelope, the canonical JSON every record is written in, and row
// records: a database row reduced to the columns its kind syncs.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorbellix_sync/error.hpp"

namespace vorbellix_sync {

// Stored as one byte; the value is the byte.
enum class RecordKind : std::uint8_t {
  Pref = 0,
  Mode = 1,
  ModePlatform = 2,
  Snippet = 3,
  SnippetPlatform = 4,
  Transform = 5,
  TransformPlatform = 6,
  Term = 7,
  Replacement = 8,
  Dictation = 9,
  Note = 10,
  Meeting = 11,
  MeetingNotes = 12,
  MeetingSummary = 13,
  MeetingTranscript = 14,
  Todo = 15,
  Chat = 16,
  Project = 17,
};

std::string_view kind_name(RecordKind kind);
[[nodiscard]] Result<RecordKind> parse_record_kind(std::string_view name);

enum class Scope : std::uint8_t { Global = 0, Macos = 1, Ios = 2 };
std::string_view scope_name(Scope scope);
// Fails with ScopeMismatch "unknown scope {}".
[[nodiscard]] Result<Scope> parse_scope(std::string_view name);

// The platform a device runs as; its own scope is the platform number plus one.
enum class Platform : std::uint8_t { Macos = 0, Ios = 1 };
inline Scope own_scope(Platform p) { return static_cast<Scope>(static_cast<std::uint8_t>(p) + 1); }

// A live record before sealing. `data` is the canonical JSON text of its object.
struct Envelope {
  std::string key;
  RecordKind kind = RecordKind::Pref;
  Scope scope = Scope::Global;
  std::string data;

  bool operator==(const Envelope&) const = default;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// The plaintext version this library writes and reads.
inline constexpr std::uint64_t kPlaintextVersion = 1;

// Checks the UTF-8, the members and the kind's scope rule; other members are ignored.
[[nodiscard]] Result<Envelope> parse_envelope(std::string_view plaintext);
// The canonical JSON of {"v":1,"kind","scope","key","data"}; fails only when `data` is not an object.
[[nodiscard]] Result<std::string> encode_envelope(const Envelope& envelope);
// Kind pref takes any scope, the companion kinds macos or ios, every other kind global only.
[[nodiscard]] Result<void> check_scope_rule(RecordKind kind, Scope scope);

// The record id: the normalised row id for dictation, note, meeting, todo, chat and project;
// otherwise the version-5 UUID of the key under the account's 16-byte id namespace.
[[nodiscard]] Result<std::string> derive_record_id(std::span<const std::uint8_t> id_namespace, const Envelope& envelope);
// RFC 9562 version 5 (SHA-1) of namespace and name; the namespace must be 16 bytes.
[[nodiscard]] Result<std::string> uuid_v5(std::span<const std::uint8_t> name_space, std::span<const std::uint8_t> name);

// One row of the built-in table of syncable preference groups.
struct PrefGroup {
  std::string_view name;
  std::span<const std::string_view> members;  // dotted settings paths; the name itself when empty
  bool on_macos = false;
  bool on_ios = false;
  bool per_platform = false;
  bool never_synced = false;

  bool on(Platform p) const { return p == Platform::Macos ? on_macos : on_ios; }
  // The dotted paths the group carries: `members`, or the group name alone.
  std::vector<std::string_view> member_paths() const;
};
// The table, in its order.
std::span<const PrefGroup> pref_groups();
const PrefGroup* pref_group(std::string_view name);

struct PrefKey {
  Scope scope;
  std::string group;
};
// "pref:<scope>:<group>"; the group is not looked up.
[[nodiscard]] Result<PrefKey> parse_pref_key(std::string_view key);

// Whether a live record is one this device applies.
[[nodiscard]] Result<bool> scope_applies_here(Platform platform, const Envelope& envelope);

enum class Decision : std::uint8_t { Apply = 0, KeepLocal = 1, NotHere = 2 };
struct LocalCopy {
  std::string hlc;
  bool opaque = false;
};
// Which version stands: a later incoming stamp wins, ties keep the local one. No envelope means
// the incoming version is a deletion.
[[nodiscard]] Result<Decision> decide_incoming(Platform platform, const LocalCopy* local, std::string_view incoming_hlc,
                                               const Envelope* incoming);

// Same type and value; an integer never equals a float, objects compare member by member.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// The row kinds: the member that names the row and the columns that sync, in order.
struct RowKind {
  RecordKind kind;
  std::string_view key_column;
  std::span<const std::string_view> columns;
};
[[nodiscard]] Result<RowKind> row_kind_columns(RecordKind kind);

// A JSON object out of text; another JSON value is "not a JSON object". Nesting deeper than 128
// levels is refused, so no record can exhaust the stack of the writers that walk it.
[[nodiscard]] Result<nlohmann::json> parse_json_object(std::string_view text);

// No white space, members sorted by key bytes, integral floats below 2^53 as integers, other
// floats in their shortest round-trip form, strings with only the required escapes.
std::string write_canonical_json(const nlohmann::json& value);
inline std::string canonical_json(const nlohmann::json& object) { return write_canonical_json(object); }

// The row's record: key "<kind>:<normalised id>", scope global, data the synced columns with the
// key column replaced by the normalised id.
[[nodiscard]] Result<Envelope> row_record(RecordKind kind, std::string_view row_json);
// An incoming row record's data reduced to "id" and the kind's synced columns.
[[nodiscard]] Result<nlohmann::json> filter_row_data(RecordKind kind, const nlohmann::json& data);

}  // namespace vorbellix_sync

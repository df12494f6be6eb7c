#pragma once
// Record kinds, the plaintext envelope, the canonical JSON every record is written in, and row
// records: a database row reduced to the columns its kind syncs.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
Result<RecordKind> parse_record_kind(std::string_view name);

enum class Scope : std::uint8_t { Global = 0, Macos = 1, Ios = 2 };
std::string_view scope_name(Scope scope);

// A live record before sealing. `data` is the canonical JSON text of its object.
struct Envelope {
  std::string key;
  RecordKind kind = RecordKind::Pref;
  Scope scope = Scope::Global;
  std::string data;

  bool operator==(const Envelope&) const = default;
};

// The row kinds: the member that names the row and the columns that sync, in order.
struct RowKind {
  RecordKind kind;
  std::string_view key_column;
  std::span<const std::string_view> columns;
};
Result<RowKind> row_kind_columns(RecordKind kind);

// A JSON object out of text; another JSON value is "not a JSON object".
Result<nlohmann::json> parse_json_object(std::string_view text);

// No white space, members sorted by key bytes, integral floats below 2^53 as integers, other
// floats in their shortest round-trip form, strings with only the required escapes.
std::string write_canonical_json(const nlohmann::json& value);
inline std::string canonical_json(const nlohmann::json& object) { return write_canonical_json(object); }

// The row's record: key "<kind>:<normalised id>", scope global, data the synced columns with the
// key column replaced by the normalised id.
Result<Envelope> row_record(RecordKind kind, std::string_view row_json);

}  // namespace vorbellix_sync

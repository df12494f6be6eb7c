#pragma once
// The meeting store's records besides the meeting itself: transcript lines, action items,
// projects, and the three composite answers (a meeting in full, a line of the meeting list, a
// search hit); their readers from result rows and their JSON forms. Every JSON form is compact,
// with its members in a fixed order and an absent value written as null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "db/statement.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::meeting::store {

enum class SegmentSource { Mic, System, Imported };

// "mic", "system", "imported".
std::string_view segment_source_text(SegmentSource source);
// Exactly "mic" or "system"; any other text is an imported line.
SegmentSource segment_source_from_text(std::string_view text);
// Exactly one of the three texts; the error names them.
[[nodiscard]] std::expected<SegmentSource, std::string> segment_source_from_json(const core::json::Json& value);

struct Segment {
  std::int64_t id = 0;
  std::string meeting_id;
  SegmentSource source = SegmentSource::Mic;
  std::string speaker;
  std::int64_t start_ms = 0;  // on the meeting's audio timeline
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::string> original_text;  // as transcribed, once the user edited the line
  bool operator==(const Segment&) const = default;
};

struct Todo {
  std::int64_t id = 0;
  std::string meeting_id;
  std::string title;
  std::optional<std::string> owner;
  bool done = false;
  bool operator==(const Todo&) const = default;
};

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::int64_t> archived_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Project&) const = default;
};

struct MeetingDetail {
  Meeting meeting;
  std::optional<Project> project;
  std::vector<Segment> segments;  // by start, then id
  std::vector<Todo> todos;        // by sort, then id
};

struct MeetingListItem {
  Meeting meeting;
  std::uint32_t words = 0;
  std::uint32_t todos_total = 0;
  std::uint32_t todos_done = 0;
  std::uint32_t speakers = 0;
  std::optional<std::string> project_name;
};

struct SearchHit {
  std::string meeting_id;
  std::string title;
  std::int64_t started_at = 0;
  std::string snippet;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  bool operator==(const SearchHit&) const = default;
};

// Each reads a row whose columns stand in the order of the record's fields (a list item: the
// meeting columns, then words, todos_total, todos_done, speakers, project_name).
[[nodiscard]] db::Result<Segment> segment_from_row(const db::Row& row);
[[nodiscard]] db::Result<Todo> todo_from_row(const db::Row& row);
[[nodiscard]] db::Result<Project> project_from_row(const db::Row& row);
[[nodiscard]] db::Result<MeetingListItem> list_item_from_row(const db::Row& row);
[[nodiscard]] db::Result<SearchHit> search_hit_from_row(const db::Row& row);

// A member holding an integer or null, and one holding an array of texts.
void json_entry_opt_i64(core::json::OrderedJson& object, std::string_view key, std::optional<std::int64_t> value);
void json_entry_string_list(core::json::OrderedJson& object, std::string_view key, const std::vector<std::string>& values);

core::json::OrderedJson status_json(MeetingStatus status);
core::json::OrderedJson segment_source_json(SegmentSource source);

core::json::OrderedJson meeting_value(const Meeting& m);
core::json::OrderedJson segment_value(const Segment& s);
core::json::OrderedJson todo_value(const Todo& t);
core::json::OrderedJson project_value(const Project& p);
// The meeting's seventeen members, then the list line's own five, in one object.
core::json::OrderedJson list_item_value(const MeetingListItem& item);
core::json::OrderedJson search_hit_value(const SearchHit& hit);
// {"meeting", "segments", "todos", "project"}
core::json::OrderedJson detail_value(const MeetingDetail& detail);

// A count column: a negative value or one past 32 bits is a type mismatch naming the column.
[[nodiscard]] db::Status read_count(const db::Row& row, int index, std::uint32_t& out);

// The compact text of each form, appended to `out`.
void meeting_json(std::string& out, const Meeting& m);
void segment_json(std::string& out, const Segment& s);
void todo_json(std::string& out, const Todo& t);

}  // namespace vorbellix::meeting::store

/*
 * Converts the store's values in two directions: from result rows into structs, and from structs
 * into JSON. The row readers take columns by position and stop at the first one that fails, so
 * they depend on the column order of the statements that feed them. The JSON builders nest: a
 * detail is put together from the values of its meeting, lines, action items and project, and the
 * text writers append the compact form of such a value. Absent optional values are written as
 * null, so their keys stay present.
 */
#include "meeting/store/rows.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/try.hpp"

namespace vorbellix::meeting::store {

namespace {

using core::json::OrderedJson;

// segment_source_text and the JSON reader search this table, while segment_source_from_text and
// the list of names in segment_source_from_json spell the texts out again. A new source has to be
// added in all of them.
constexpr std::array<std::pair<SegmentSource, std::string_view>, 3> kSourceTexts = {{
    {SegmentSource::Mic, "mic"},
    {SegmentSource::System, "system"},
    {SegmentSource::Imported, "imported"},
}};

// The column's type is taken from `out`, so the field a reader passes in decides how the column is
// read, and an optional field is what lets a column be null.
template <class T>
db::Status read_column(const db::Row& row, int index, T& out) {
  out = VX_TRY(row.get<T>(index));
  return {};
}

OrderedJson opt_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// Shared by meeting_value and list_item_value, so a meeting has the same members on its own and in
// the list.
void put_meeting_members(OrderedJson& o, const Meeting& m) {
  o["id"] = m.id;
  o["title"] = m.title;
  o["started_at"] = m.started_at;
  json_entry_opt_i64(o, "ended_at", m.ended_at);
  o["status"] = status_json(m.status);
  o["detail"] = opt_text(m.detail);
  o["platform"] = opt_text(m.platform);
  o["calendar_event_id"] = opt_text(m.calendar_event_id);
  json_entry_string_list(o, "attendees", m.attendees);
  o["notes"] = m.notes;
  o["summary"] = opt_text(m.summary);
  o["summary_stale"] = m.summary_stale;
  o["import_source"] = opt_text(m.import_source);
  o["has_system_audio"] = m.has_system_audio;
  o["audio_base_ms"] = m.audio_base_ms;
  o["project_id"] = opt_text(m.project_id);
  o["summary_template"] = opt_text(m.summary_template);
}

}  // namespace

// The database gives signed 64-bit numbers, so the range is checked before narrowing: 4294967295
// still fits, while -1 and 4294967296 are refused with a type mismatch that names the column. A
// bare cast would turn 4294967296 into 0.
db::Status read_count(const db::Row& row, int index, std::uint32_t& out) {
  const std::int64_t v = VX_TRY(row.get<std::int64_t>(index));
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(db::DbError::wrapper(db::DbErrorKind::TypeMismatch,
                                                fmt::format("column {}: {} is out of range for a count", index, v)));
  out = static_cast<std::uint32_t>(v);
  return {};
}

std::string_view segment_source_text(SegmentSource source) {
  for (const auto& [s, text] : kSourceTexts)
    if (s == source) return text;
  return "imported";
}

// Stored text is read leniently: anything but "mic" and "system" counts as Imported, so an unknown
// source does not make a transcript unreadable.
SegmentSource segment_source_from_text(std::string_view text) {
  if (text == "mic") return SegmentSource::Mic;
  if (text == "system") return SegmentSource::System;
  return SegmentSource::Imported;
}

// Input is read strictly, unlike stored text: a value that is no string, or a string outside the
// three names, is refused with a message. The type check has to come first, since get_ref throws
// on a value of another type.
std::expected<SegmentSource, std::string> segment_source_from_json(const core::json::Json& value) {
  static constexpr std::array<std::string_view, 3> names{"mic", "system", "imported"};
  if (!value.is_string()) return std::unexpected(core::json::invalid_type(value, core::json::one_of(names)).text);
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& [s, name] : kSourceTexts)
    if (name == text) return s;
  return std::unexpected(core::json::unknown_variant(text, names).text);
}

// Expects the eight columns of the transcript SELECT in their order. The source is read as text
// first and converted once the other columns have been read.
db::Result<Segment> segment_from_row(const db::Row& row) {
  Segment s;
  std::string source;
  VX_TRY(read_column(row, 0, s.id));
  VX_TRY(read_column(row, 1, s.meeting_id));
  VX_TRY(read_column(row, 2, source));
  VX_TRY(read_column(row, 3, s.speaker));
  VX_TRY(read_column(row, 4, s.start_ms));
  VX_TRY(read_column(row, 5, s.end_ms));
  VX_TRY(read_column(row, 6, s.text));
  VX_TRY(read_column(row, 7, s.original_text));
  s.source = segment_source_from_text(source);
  return s;
}

db::Result<Todo> todo_from_row(const db::Row& row) {
  Todo t;
  VX_TRY(read_column(row, 0, t.id));
  VX_TRY(read_column(row, 1, t.meeting_id));
  VX_TRY(read_column(row, 2, t.title));
  VX_TRY(read_column(row, 3, t.owner));
  VX_TRY(read_column(row, 4, t.done));
  return t;
}

// Relies on the column order of the SELECT in read_project; archived_at is written to JSON as null
// when the project has none.
db::Result<Project> project_from_row(const db::Row& row) {
  Project p;
  VX_TRY(read_column(row, 0, p.id));
  VX_TRY(read_column(row, 1, p.name));
  VX_TRY(read_column(row, 2, p.description));
  VX_TRY(read_column(row, 3, p.archived_at));
  VX_TRY(read_column(row, 4, p.created_at));
  VX_TRY(read_column(row, 5, p.updated_at));
  return p;
}

// The meeting takes columns 0 to 16, so the list's own columns begin at 17. One more column in the
// meeting list moves each index below up by one, and meeting_list_sql must keep the same order.
db::Result<MeetingListItem> list_item_from_row(const db::Row& row) {
  MeetingListItem item;
  item.meeting = VX_TRY(meeting_from_row(row));
  VX_TRY(read_count(row, 17, item.words));
  VX_TRY(read_count(row, 18, item.todos_total));
  VX_TRY(read_count(row, 19, item.todos_done));
  VX_TRY(read_count(row, 20, item.speakers));
  VX_TRY(read_column(row, 21, item.project_name));
  return item;
}

// Serves both the title search and the full-text search, whose statements return the same six
// columns; only the source of the snippet differs.
db::Result<SearchHit> search_hit_from_row(const db::Row& row) {
  SearchHit h;
  VX_TRY(read_column(row, 0, h.meeting_id));
  VX_TRY(read_column(row, 1, h.title));
  VX_TRY(read_column(row, 2, h.started_at));
  VX_TRY(read_column(row, 3, h.snippet));
  VX_TRY(read_column(row, 4, h.project_id));
  VX_TRY(read_column(row, 5, h.project_name));
  return h;
}

void json_entry_opt_i64(OrderedJson& object, std::string_view key, std::optional<std::int64_t> value) {
  object[std::string(key)] = value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
void json_entry_string_list(OrderedJson& object, std::string_view key, const std::vector<std::string>& values) {
  OrderedJson list = OrderedJson::array();
  for (const auto& v : values) list.push_back(v);
  object[std::string(key)] = std::move(list);
}

OrderedJson status_json(MeetingStatus status) { return OrderedJson(status_text(status)); }
OrderedJson segment_source_json(SegmentSource source) { return OrderedJson(segment_source_text(source)); }

OrderedJson meeting_value(const Meeting& m) {
  OrderedJson o = OrderedJson::object();
  put_meeting_members(o, m);
  return o;
}

// original_text is null for a line just returned by insert_segment, which leaves it unset.
OrderedJson segment_value(const Segment& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["meeting_id"] = s.meeting_id;
  o["source"] = segment_source_json(s.source);
  o["speaker"] = s.speaker;
  o["start_ms"] = s.start_ms;
  o["end_ms"] = s.end_ms;
  o["text"] = s.text;
  o["original_text"] = opt_text(s.original_text);
  return o;
}

OrderedJson todo_value(const Todo& t) {
  OrderedJson o = OrderedJson::object();
  o["id"] = t.id;
  o["meeting_id"] = t.meeting_id;
  o["title"] = t.title;
  o["owner"] = opt_text(t.owner);
  o["done"] = t.done;
  return o;
}

OrderedJson project_value(const Project& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["description"] = p.description;
  json_entry_opt_i64(o, "archived_at", p.archived_at);
  o["created_at"] = p.created_at;
  o["updated_at"] = p.updated_at;
  return o;
}

// The counts and the project name are put beside the meeting's own members in one flat object,
// whereas detail_value places the meeting under a key of its own.
OrderedJson list_item_value(const MeetingListItem& item) {
  OrderedJson o = OrderedJson::object();
  put_meeting_members(o, item.meeting);
  o["words"] = item.words;
  o["todos_total"] = item.todos_total;
  o["todos_done"] = item.todos_done;
  o["speakers"] = item.speakers;
  o["project_name"] = opt_text(item.project_name);
  return o;
}

OrderedJson search_hit_value(const SearchHit& hit) {
  OrderedJson o = OrderedJson::object();
  o["meeting_id"] = hit.meeting_id;
  o["title"] = hit.title;
  o["started_at"] = hit.started_at;
  o["snippet"] = hit.snippet;
  o["project_id"] = opt_text(hit.project_id);
  o["project_name"] = opt_text(hit.project_name);
  return o;
}

// Lines and action items keep the order they were read in, and without any the arrays are empty. A
// null project means that the meeting has none or that read_meeting_detail could not read it.
OrderedJson detail_value(const MeetingDetail& detail) {
  OrderedJson o = OrderedJson::object();
  o["meeting"] = meeting_value(detail.meeting);
  OrderedJson segments = OrderedJson::array();
  for (const auto& s : detail.segments) segments.push_back(segment_value(s));
  o["segments"] = std::move(segments);
  OrderedJson todos = OrderedJson::array();
  for (const auto& t : detail.todos) todos.push_back(todo_value(t));
  o["todos"] = std::move(todos);
  o["project"] = detail.project ? project_value(*detail.project) : OrderedJson(nullptr);
  return o;
}

// These three append to `out` and leave what it already holds, so a caller can build a larger text
// around several values.
void meeting_json(std::string& out, const Meeting& m) { out += core::json::compact(meeting_value(m)); }
void segment_json(std::string& out, const Segment& s) { out += core::json::compact(segment_value(s)); }
void todo_json(std::string& out, const Todo& t) { out += core::json::compact(todo_value(t)); }

}  // namespace vorbellix::meeting::store

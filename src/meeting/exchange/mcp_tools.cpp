/*
 * Implements the tools that a client can call on the meeting store, together with the schemas that
 * describe them. call_tool looks the name up in kTools and runs the matching function, which reads
 * its arguments leniently, queries the store and returns text: Markdown for one meeting, indented
 * JSON for the rest. A required argument that is missing and a store failure come back as a
 * sentence in the error side, while an optional argument of the wrong type counts as absent. Times
 * leave through local_time_text and enter through time_arg, both in the caller's zone.
 */
#include <array>
#include <chrono>
#include <set>

#include <date/date.h>

#include "core/json.hpp"
#include "core/rfc3339.hpp"
#include "core/time_zone.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/ask/projects.hpp"
#include "meeting/exchange/exchange.hpp"
#include "meeting/exchange/mcp.hpp"
#include "meeting/store/queries.hpp"

namespace vorbellix::meeting::mcp {

namespace {

using core::json::Json;

// Stands in for a blank title in the Markdown of get_meeting only; the JSON tools pass the stored
// title on as it is.
constexpr std::string_view kMcpUntitled = "Untitled meeting";
// How many meetings list_action_items looks through. Items of meetings past this count are not
// reached, even when the item limit is not yet filled.
constexpr std::uint32_t kActionItemMeetings = 500;

// `fallback` applies when the call gives no usable limit. `maximum` both caps the value in
// limit_arg and is published in the schema by tool_list, so the two agree.
struct ToolLimit {
  std::uint32_t fallback;
  std::uint32_t maximum;
};
constexpr ToolLimit kSearchLimit{10, 50};
constexpr ToolLimit kListLimit{50, 200};
constexpr ToolLimit kActionItemLimit{100, 500};

// The pointer leads into `args` and is valid only while that value lives unchanged. Arguments that
// are not an object act like an empty one.
const Json* tool_member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> project_filter(const Json& args) {
  const Json* v = tool_member(args, "project_id");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The view borrows the characters of `s`, so the caller keeps the string in a local until the
// query has returned; a temporary would leave it dangling.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// This and exactly_false both answer false for a missing or non-boolean member, so each flag falls
// back to its default. One is not the negation of the other: with no member, both are false.
bool exactly_true(const Json& args, const char* key) {
  const Json* v = tool_member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool exactly_false(const Json& args, const char* key) {
  const Json* v = tool_member(args, key);
  return v && v->is_boolean() && !v->get<bool>();
}

Json mcp_opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::expected<std::string, std::string> search_tool(const Json& args, store::MeetingDb& db,
                                                       const core::TimeZone& zone) {
  const Json* query = tool_member(args, "query");
  if (!query || !query->is_string()) return std::unexpected(std::string("query is required"));
  const auto project = project_filter(args);
  const auto hits = VX_TRY_AS(store::search(db, query->get_ref<const std::string&>(),
                                             limit_arg(args, kSearchLimit.fallback, kSearchLimit.maximum),
                                             as_view(project)),
                              store_error_text);
  // Starts as an array rather than null, so a search without hits prints an empty list.
  Json out = Json::array();
  for (const store::SearchHit& hit : hits) out.push_back(search_hit_json(hit, zone));
  return pretty_json(out);
}

std::expected<std::string, std::string> list_meetings_tool(const Json& args, store::MeetingDb& db,
                                                              const core::TimeZone& zone) {
  const Json* since_value = tool_member(args, "since");
  const Json* until_value = tool_member(args, "until");
  // A value that time_arg cannot read leaves that end of the range open, just like a missing one.
  const auto since = since_value ? time_arg(*since_value, zone) : std::nullopt;
  const auto until = until_value ? time_arg(*until_value, zone) : std::nullopt;
  const auto project = project_filter(args);
  const auto rows = VX_TRY_AS(store::query_meetings(db, since, until, as_view(project),
                                                    limit_arg(args, kListLimit.fallback, kListLimit.maximum)),
                              store_error_text);
  Json out = Json::array();
  for (const store::MeetingListItem& row : rows) out.push_back(meeting_list_json(row, zone));
  return pretty_json(out);
}

std::expected<std::string, std::string> get_meeting_tool(const Json& args, store::MeetingDb& db,
                                                            const core::TimeZone& zone) {
  const Json* id = tool_member(args, "id");
  if (!id || !id->is_string()) return std::unexpected(std::string("id is required"));
  auto detail = VX_TRY_AS(store::read_meeting_detail(db, id->get_ref<const std::string&>()), store_error_text);
  // The transcript is dropped from the loaded detail before rendering. Only a literal false does
  // this; a missing flag or the string "false" keeps it.
  if (exactly_false(args, "include_transcript")) detail.segments.clear();
  return get_meeting_markdown(detail, zone);
}

std::expected<std::string, std::string> action_items_tool(const Json& args, store::MeetingDb& db,
                                                             const core::TimeZone& zone) {
  const bool include_done = exactly_true(args, "include_done");
  const auto project = project_filter(args);
  const std::uint32_t limit = limit_arg(args, kActionItemLimit.fallback, kActionItemLimit.maximum);
  const auto meetings = VX_TRY_AS(
      store::query_meetings(db, std::nullopt, std::nullopt, as_view(project), kActionItemMeetings), store_error_text);
  Json out = Json::array();
  for (const store::MeetingListItem& row : meetings) {
    // Checked before read_todos so that a full list costs no further queries; the check in the
    // inner loop stops in the middle of a meeting.
    if (out.size() >= limit) break;
    const auto todos = VX_TRY_AS(store::read_todos(db, row.meeting.id), store_error_text);
    for (const store::Todo& t : todos) {
      if (out.size() >= limit) break;
      if (t.done && !include_done) continue;
      out.push_back(Json{
          {"task", t.title},
          {"owner", mcp_opt_text(t.owner)},
          {"done", t.done},
          {"meeting_id", row.meeting.id},
          {"meeting_title", row.meeting.title},
          {"meeting_started_at", local_time_text(row.meeting.started_at, zone)},
          {"project_id", mcp_opt_text(row.meeting.project_id)},
          {"project_name", mcp_opt_text(row.project_name)},
      });
    }
  }
  return pretty_json(out);
}

// Declared ahead because kTools takes its address, while the body stands at the end of the file.
std::expected<std::string, std::string> list_projects_tool(const Json& args, store::MeetingDb& db,
                                                           const core::TimeZone& zone);

using ToolRun = std::expected<std::string, std::string> (*)(const Json&, store::MeetingDb&, const core::TimeZone&);
struct ToolEntry {
  std::string_view name;
  ToolRun run;
};
// The names have to match those in tool_list: a tool listed there but absent here is offered to
// the client and then answered with "no tool called".
constexpr std::array<ToolEntry, 5> kTools{{
    {"search_meetings", search_tool},
    {"list_projects", list_projects_tool},
    {"list_meetings", list_meetings_tool},
    {"get_meeting", get_meeting_tool},
    {"list_action_items", action_items_tool},
}};

Json text_property(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}
// The bounds only inform the client; limit_arg clamps a value outside them instead of refusing it.
Json limit_property(std::uint32_t maximum) { return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}}; }
// The default is descriptive. What a missing flag really does depends on whether the tool tests it
// with exactly_true or exactly_false, so a change of default needs both places.
Json flag_property(bool fallback) { return Json{{"type", "boolean"}, {"default", fallback}}; }
Json tool_entry(std::string_view name, std::string_view description, Json properties, std::optional<Json> required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Without required arguments the member is left out altogether, not written as an empty list.
  if (required) schema["required"] = std::move(*required);
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

constexpr std::string_view kProjectFilterText = "Only this project's meetings (an id from list_projects).";

// Local midnight of a plain date, when the zone has exactly one.
std::optional<std::int64_t> local_midnight(date::year_month_day day, const core::TimeZone& zone) {
  // The date's midnight read as if it were UTC; the true instant is this minus the zone's offset,
  // which itself depends on the instant.
  const std::chrono::sys_seconds wall{date::sys_days{day}.time_since_epoch()};
  std::set<std::int64_t> found;
  // Real offsets stay well under 36 hours, so the outer probes fall on either side of the local
  // midnight and pick up the offsets before and after a clock change near it.
  for (const auto probe : {wall - std::chrono::hours{36}, wall, wall + std::chrono::hours{36}}) {
    const std::chrono::seconds offset = zone.offset_at(probe);
    const std::chrono::sys_seconds t = wall - offset;
    // A candidate counts only if its offset is in force at that very instant. For 2025-06-18 at a
    // steady +02:00, all three probes give 1750204800 - 7200 = 1750197600, which the set keeps
    // once.
    if (zone.offset_at(t) == offset) found.insert(t.time_since_epoch().count());
  }
  // None means the clock jumped over midnight, two means midnight came twice; neither names a
  // single instant.
  if (found.size() != 1) return std::nullopt;
  // Seconds to the Unix milliseconds that the store queries take.
  return *found.begin() * 1000;
}

// Checks the shape only, so 2025-13-40 passes and is turned down later by day.ok(). time_arg
// relies on it before std::stoi, which would throw on text that is not a number.
bool plain_date_digits(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

Json tool_list() {
  return Json::array({
      tool_entry("search_meetings",
                 "Search the user's meeting notes (titles, their own notes, summaries and transcripts) for words or "
                 "phrases, optionally within one project. Returns matching meetings with their id, title, start time "
                 "and a snippet around the match. Works in any language; terms shorter than three characters are "
                 "ignored.",
                 Json{{"query", text_property("Words to look for.")},
                      {"project_id", text_property(kProjectFilterText)},
                      {"limit", limit_property(kSearchLimit.maximum)}},
                 Json::array({"query"})),
      tool_entry("list_projects",
                 "List the user's projects, the groups their meeting notes are filed in, by name. Each has an id, "
                 "name, description, whether it is archived, its number of notes and of open action items. Archived "
                 "projects only when include_archived is true.",
                 Json{{"include_archived", flag_property(false)}}, std::nullopt),
      tool_entry("list_meetings",
                 "List the user's meetings, newest first, optionally within a time range or one project. Each has an "
                 "id, title, start and end time, word count, action-item counts and its project ({id, name}, or "
                 "null).",
                 Json{{"since", text_property("ISO 8601 date or datetime; meetings starting at or after it.")},
                      {"until", text_property("ISO 8601 date or datetime; meetings starting before it.")},
                      {"project_id", text_property(kProjectFilterText)},
                      {"limit", limit_property(kListLimit.maximum)}},
                 std::nullopt),
      tool_entry("get_meeting",
                 "One meeting as Markdown: date, project, attendees, the user's notes, the summary, action items and "
                 "(unless include_transcript is false) the transcript with timestamps. 'You' is the user; 'Them' is "
                 "the other side of the call.",
                 Json{{"id", Json{{"type", "string"}}}, {"include_transcript", flag_property(true)}},
                 Json::array({"id"})),
      tool_entry("list_action_items",
                 "Action items from the user's meetings, newest meeting first, with the meeting's id and title and its "
                 "project's id and name (null when none), optionally from one project only. Open items only unless "
                 "include_done is true.",
                 Json{{"include_done", flag_property(false)},
                      {"project_id", text_property("Only this project's action items (an id from list_projects).")},
                      {"limit", limit_property(kActionItemLimit.maximum)}},
                 std::nullopt),
  });
}

std::expected<std::string, std::string> call_tool(std::string_view name, const Json& args, store::MeetingDb& db,
                                                  const core::TimeZone& zone) {
  for (const ToolEntry& tool : kTools)
    if (tool.name == name) return tool.run(args, db, zone);
  return std::unexpected("no tool called " + std::string(name));
}

std::uint32_t limit_arg(const Json& args, std::uint32_t fallback, std::uint32_t maximum) {
  const Json* v = tool_member(args, "limit");
  if (!v) return fallback;
  // Clamped in 64 bits before narrowing; casting first would turn 4294967297 into 1. With a
  // maximum of 50, a limit of 0 becomes 1 and 1000 becomes 50.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 1, maximum));
  // Covers a non-negative number held as a signed integer. Negative numbers, fractions and strings
  // fall through to the fallback.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v->get<std::int64_t>(), 1, maximum));
  return fallback;
}

std::optional<std::int64_t> time_arg(const Json& value, const core::TimeZone& zone) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  // The full date-time is tried first as it carries its own offset; the zone matters only for a
  // plain date.
  if (auto parsed = core::rfc3339::parse(s)) return core::rfc3339::unix_ms(parsed->instant);
  if (!plain_date_digits(s)) return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t n) { return std::stoi(s.substr(at, n)); };
  const date::year_month_day day{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(5, 2))},
                                 date::day{static_cast<unsigned>(num(8, 2))}};
  // Rejects days the calendar lacks, such as 2025-02-30.
  if (!day.ok()) return std::nullopt;
  return local_midnight(day, zone);
}

std::string local_time_text(std::int64_t unix_ms, const core::TimeZone& zone) {
  constexpr std::int64_t kFirstMs = -62'167'219'200'000 + 86'400'000;  // 0000-01-02, room for any offset
  constexpr std::int64_t kLastMs = 253'402'300'799'999 - 86'400'000;
  // Each limit lies one day inside the four-digit years, so adding the zone's offset cannot carry
  // the local year out of 0000 to 9999.
  if (unix_ms < kFirstMs || unix_ms > kLastMs) return {};
  const std::chrono::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds{unix_ms}};
  // Rounds down, also before 1970, which keeps the fraction non-negative: -1 ms becomes second -1
  // and 999000000 nanoseconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::int64_t nanos = (t - secs).count() * 1'000'000;
  return core::rfc3339::format(secs, nanos, zone.offset_at(secs));
}

Json meeting_list_json(const store::MeetingListItem& item, const core::TimeZone& zone) {
  const store::Meeting& m = item.meeting;
  Json project = nullptr;
  // An unfiled meeting has project null. A filed one has an object, whose name is null when the
  // row brought none.
  if (m.project_id) project = Json{{"id", *m.project_id}, {"name", mcp_opt_text(item.project_name)}};
  return Json{
      {"id", m.id},
      {"title", m.title},
      {"started_at", local_time_text(m.started_at, zone)},
      {"ended_at", m.ended_at ? Json(local_time_text(*m.ended_at, zone)) : Json(nullptr)},
      {"attendees", m.attendees},
      {"words", item.words},
      {"action_items", item.todos_total},
      {"action_items_done", item.todos_done},
      {"project", std::move(project)},
  };
}

Json search_hit_json(const store::SearchHit& hit, const core::TimeZone& zone) {
  return Json{{"id", hit.meeting_id},
              {"title", hit.title},
              {"started_at", local_time_text(hit.started_at, zone)},
              {"snippet", hit.snippet}};
}

std::string get_meeting_markdown(const store::MeetingDetail& detail, const core::TimeZone& zone) {
  return exchange::render_markdown(
      exchange::meeting_document(detail, kMcpUntitled, exchange::ExportContent::Everything, true, true, zone));
}

std::string pretty_json(const Json& value) { return core::json::pretty(value); }

// Takes the error as an rvalue so that it can be handed to VX_TRY_AS as the converter from store
// errors to the tools' text.
std::string store_error_text(store::MeetingStoreError&& error) { return std::move(error).message(); }

namespace {

// Reopening the unnamed namespace continues the one above, so this is the body of the function
// declared before kTools. The zone is unnamed because no times are printed, but ToolRun requires
// the parameter.
std::expected<std::string, std::string> list_projects_tool(const Json& args, store::MeetingDb& db,
                                                           const core::TimeZone&) {
  const auto projects = VX_TRY_AS(commands::query_projects(db, exactly_true(args, "include_archived")), store_error_text);
  Json out = Json::array();
  for (const commands::ProjectSummary& p : projects)
    out.push_back(Json{{"id", p.project.id},
                       {"name", p.project.name},
                       {"description", p.project.description},
                       {"archived", p.project.archived_at.has_value()},
                       {"notes", p.notes},
                       {"open_action_items", p.open_todos}});
  return pretty_json(out);
}

}  // namespace

}  // namespace vorbellix::meeting::mcp

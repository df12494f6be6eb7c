/*
 * Reads dictations and notes from history.sqlite and turns them into JSON objects. load_rows
 * passes a search text on to search_rows and otherwise runs its own statement through
 * query_entries; that and get_entry build their entries with entry_from_row, which reads columns
 * by position. The lenient readers turn a value of an unexpected storage class into a missing one,
 * so a damaged row is still listed, while a database error ends the read. Entries carry a flag for
 * the recording, and get_entry_audio fetches its bytes separately.
 */
#include "history/entries.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/json.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "history/internal/search.hpp"
#include "text/utf8.hpp"

namespace vorbellix::history {

namespace {

using sqlite::DbError;
using sqlite::DbErrorKind;

// A NULL ?1 makes the condition true for every row, which is how load_rows lists without a search.
// The id breaks ties between equal created_at values, so that pages cut by LIMIT and OFFSET do not
// overlap or skip rows.
constexpr std::string_view kLoadRowsSql =
    "SELECT id, created_at, mode_id, app_bundle_id, language, raw_text,\n"
    "                    polished_text, stt_provider, stt_model, llm_provider, llm_model,\n"
    "                    latency_ms_json, cost_usd, injected_ok, audio_ms,\n"
    "                    audio IS NOT NULL, audio_format, applied\n"
    "             FROM entries\n"
    "             WHERE (?1 IS NULL OR raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\')\n"
    "             ORDER BY created_at DESC, id DESC\n"
    "             LIMIT ?2 OFFSET ?3";

// Must list the same columns in the same order as kLoadRowsSql, because entry_from_row reads both
// by index.
constexpr std::string_view kGetEntrySql =
    "SELECT id, created_at, mode_id, app_bundle_id, language, raw_text,\n"
    "                    polished_text, stt_provider, stt_model, llm_provider, llm_model,\n"
    "                    latency_ms_json, cost_usd, injected_ok, audio_ms,\n"
    "                    audio IS NOT NULL, audio_format, applied\n"
    "             FROM entries WHERE id = ?1";

// Text stored by an older build or another tool may hold bytes that are not UTF-8; such a value
// is read with each invalid sequence as U+FFFD, so one row never hides its neighbours.
void repair_utf8(std::string& text) {
  if (!text::is_valid_utf8(text)) text = text::lossy_utf8(text);
}

template <class T>
std::unexpected<DbError> fail(const sqlite::Result<T>& r) {
  return std::unexpected(r.error());
}

// A value of another storage class than its column's (a blob where text belongs, text in a number
// column), as an older build or another tool may leave it, reads as missing, and so does a number
// outside its range: the row is still listed instead of failing every read that meets it.
sqlite::Result<std::optional<sqlite::ColumnType>> stored_class(const sqlite::Row& row, int index) {
  // Checked first, as SQLite leaves the type of a column outside the row undefined. A bad index is
  // a mistake in the statement, so it is an error and not a missing value.
  if (index < 0 || index >= row.column_count()) {
    return std::unexpected(DbError::wrapper(
        DbErrorKind::ColumnRange, fmt::format("column {} is out of range: the row has {} columns", index,
                                              row.column_count())));
  }
  const auto t = row.type(index);
  if (t == sqlite::ColumnType::Null) return std::optional<sqlite::ColumnType>();
  return std::optional<sqlite::ColumnType>(t);
}

core::json::OrderedJson opt(const std::optional<std::string>& v) {
  return v ? core::json::OrderedJson(*v) : core::json::OrderedJson(nullptr);
}

}  // namespace

// Makes the text match itself in a LIKE pattern that declares backslash as its ESCAPE character:
// 50%_a becomes 50\%\_a. The backslash is escaped too, or one in the text would swallow the
// character after it. Wildcards around the result are left to the caller.
std::string like_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

sqlite::Result<std::string> read_text(const sqlite::Row& row, int index) {
  auto v = row.get<std::string>(index);
  if (v) repair_utf8(*v);
  return v;
}

sqlite::Result<std::optional<std::string>> read_opt_text(const sqlite::Row& row, int index) {
  auto v = row.get<std::optional<std::string>>(index);
  // Two tests: the first for a read that succeeded, the second for a value that is not NULL.
  if (v && *v) repair_utf8(**v);
  return v;
}

// Reads text where the column holds text; NULL, numbers and blobs give none. The class is tested
// before the read so that a mismatch does not surface as an error.
sqlite::Result<std::optional<std::string>> lenient_opt_text(const sqlite::Row& row, int index) {
  auto t = stored_class(row, index);
  if (!t) return fail(t);
  if (*t != sqlite::ColumnType::Text) return std::optional<std::string>();
  return read_opt_text(row, index);
}

sqlite::Result<std::string> lenient_text(const sqlite::Row& row, int index) {
  auto v = lenient_opt_text(row, index);
  if (!v) return fail(v);
  // Missing becomes the empty string, for fields that have no absent state.
  return std::move(*v).value_or(std::string());
}

sqlite::Result<std::optional<double>> lenient_opt_real(const sqlite::Row& row, int index) {
  auto t = stored_class(row, index);
  if (!t) return fail(t);
  // Whole numbers count too, since a column without REAL affinity may keep a cost of 2 as an
  // integer.
  if (*t != sqlite::ColumnType::Float && *t != sqlite::ColumnType::Integer) return std::optional<double>();
  return row.get<std::optional<double>>(index);
}

// Anything but an integer, NULL included, reads as false.
sqlite::Result<bool> lenient_bool(const sqlite::Row& row, int index) {
  auto t = stored_class(row, index);
  if (!t) return fail(t);
  if (*t != sqlite::ColumnType::Integer) return false;
  return row.get<bool>(index);
}

sqlite::Result<std::optional<std::uint32_t>> lenient_opt_u32(const sqlite::Row& row, int index) {
  auto t = stored_class(row, index);
  if (!t) return fail(t);
  if (*t != sqlite::ColumnType::Integer) return std::optional<std::uint32_t>();
  // Read at 64 bits and then range-checked: 4294967296 gives none, where a direct narrowing would
  // wrap it to 0.
  auto v = row.get<std::int64_t>(index);
  if (!v) return fail(v);
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

// Both {"dictionary":2,"transforms":["a"]} and [2,["a"]] give a count of 2 and the list with "a".
// Text that does not parse, a missing member or a member that cannot be read gives none for the
// whole value, never a half-filled one.
std::optional<Applied> parse_applied(std::string_view text) {
  // Written as an object with its two members, or as the pair [count, names]; a repeated key is
  // refused, other members are skipped.
  auto doc = core::json::parse_unique_keys(text);
  if (!doc) return std::nullopt;
  const core::json::Json* dict = nullptr;
  const core::json::Json* transforms = nullptr;
  if (doc->is_object()) {
    auto d = doc->find("dictionary");
    auto t = doc->find("transforms");
    if (d == doc->end() || t == doc->end()) return std::nullopt;
    dict = &*d;
    transforms = &*t;
  } else if (doc->is_array() && doc->size() == 2) {
    dict = &(*doc)[0];
    transforms = &(*doc)[1];
  } else {
    return std::nullopt;
  }
  auto count = core::json::read_u32(*dict);
  if (!count) return std::nullopt;
  auto list = core::json::read_vec<std::string>(*transforms, core::json::read_string);
  if (!list) return std::nullopt;
  return Applied{*count, std::move(*list)};
}

// The indices follow the SELECT lists above, so a column added or moved there must be changed here
// as well. The first read that fails ends the row with its error.
sqlite::Result<HistoryEntry> entry_from_row(const sqlite::Row& row) {
  HistoryEntry e;
// Returns from the enclosing function on an error, so it works only where fail's result can be
// returned. The do/while makes each use a single statement and gives v_ its own scope.
#define VX_READ(target, expr)        \
  do {                               \
    auto v_ = (expr);                \
    if (!v_) return fail(v_);        \
    target = std::move(*v_);         \
  } while (0)
  VX_READ(e.id, row.get<std::int64_t>(0));
  VX_READ(e.created_at, lenient_text(row, 1));
  VX_READ(e.mode_id, lenient_opt_text(row, 2));
  VX_READ(e.app_bundle_id, lenient_opt_text(row, 3));
  VX_READ(e.language, lenient_opt_text(row, 4));
  VX_READ(e.raw_text, lenient_text(row, 5));
  VX_READ(e.polished_text, lenient_opt_text(row, 6));
  VX_READ(e.stt_provider, lenient_opt_text(row, 7));
  VX_READ(e.stt_model, lenient_opt_text(row, 8));
  VX_READ(e.llm_provider, lenient_opt_text(row, 9));
  VX_READ(e.llm_model, lenient_opt_text(row, 10));
  VX_READ(e.latency_ms_json, lenient_opt_text(row, 11));
  VX_READ(e.cost_usd, lenient_opt_real(row, 12));
  VX_READ(e.injected_ok, lenient_bool(row, 13));
  VX_READ(e.audio_ms, lenient_opt_u32(row, 14));
  // Read strictly, because the column is an IS NOT NULL test that yields 0 or 1 and not the stored
  // blob.
  VX_READ(e.has_audio, row.get<bool>(15));
  VX_READ(e.audio_format, lenient_opt_text(row, 16));
  std::optional<std::string> applied;
  VX_READ(applied, lenient_opt_text(row, 17));
#undef VX_READ
  // Unreadable text leaves applied unset, the same as a NULL column, and the entry is kept.
  if (applied) e.applied = parse_applied(*applied);
  return e;
}

Result<std::vector<HistoryEntry>> load_rows(HistoryDb& h, const std::optional<std::string>& search,
                                            std::uint32_t limit, std::uint32_t offset) {
  // Tests for presence, not content: an empty search text also goes to search_rows.
  if (search) return search_rows(h, *search, limit, offset);
  const sqlite::Arg args[] = {nullptr, limit, offset};
  return query_entries(h, kLoadRowsSql, args);
}

// The statement must select the columns entry_from_row expects. Rows are collected in the
// statement's order; if one fails, those read so far are dropped and the error is returned.
Result<std::vector<HistoryEntry>> query_entries(HistoryDb& h, std::string_view sql, std::span<const sqlite::Arg> args) {
  std::vector<HistoryEntry> rows;
  VX_TRY_AS(sqlite::query_all(h.conn, sql, args, [&](const sqlite::Row& row) -> sqlite::Status {
    auto e = VX_TRY(entry_from_row(row));
    rows.push_back(std::move(e));
    return {};
  }), HistoryError::from_db);
  return rows;
}

// Each member is written even when its value is missing, then as null, so a reader can count on
// the keys. OrderedJson keeps them in the order assigned here.
core::json::OrderedJson entry_json(const HistoryEntry& e) {
  using core::json::OrderedJson;
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["created_at"] = e.created_at;
  o["mode_id"] = opt(e.mode_id);
  o["app_bundle_id"] = opt(e.app_bundle_id);
  o["language"] = opt(e.language);
  o["raw_text"] = e.raw_text;
  o["polished_text"] = opt(e.polished_text);
  o["stt_provider"] = opt(e.stt_provider);
  o["stt_model"] = opt(e.stt_model);
  o["llm_provider"] = opt(e.llm_provider);
  o["llm_model"] = opt(e.llm_model);
  o["latency_ms_json"] = opt(e.latency_ms_json);
  o["cost_usd"] = e.cost_usd ? core::json::OrderedJson(*e.cost_usd) : OrderedJson(nullptr);
  o["injected_ok"] = e.injected_ok;
  o["audio_ms"] = e.audio_ms ? OrderedJson(*e.audio_ms) : OrderedJson(nullptr);
  o["audio_format"] = opt(e.audio_format);
  o["has_audio"] = e.has_audio;
  if (e.applied) {
    OrderedJson a = OrderedJson::object();
    a["dictionary"] = e.applied->dictionary;
    a["transforms"] = e.applied->transforms;
    o["applied"] = std::move(a);
  } else {
    o["applied"] = nullptr;
  }
  return o;
}

// Expects id, created_at, updated_at, day and body in that order. Unlike an entry, a note is read
// without the lenient readers, so a column that cannot be read as text fails the row.
sqlite::Result<Note> read_note_row(const sqlite::Row& row) {
  Note n;
  auto id = row.get<std::int64_t>(0);
  if (!id) return fail(id);
  n.id = *id;
  // Field i is filled from column i + 1, column 0 being the id; reordering this array would swap
  // values silently.
  std::string* fields[] = {&n.created_at, &n.updated_at, &n.day, &n.body};
  for (int i = 0; i < 4; ++i) {
    auto v = read_text(row, i + 1);
    if (!v) return fail(v);
    *fields[i] = std::move(*v);
  }
  return n;
}

core::json::OrderedJson note_json(const Note& n) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["id"] = n.id;
  o["created_at"] = n.created_at;
  o["updated_at"] = n.updated_at;
  o["day"] = n.day;
  o["body"] = n.body;
  return o;
}

}  // namespace vorbellix::history

namespace vorbellix::history::db {

Result<std::optional<HistoryEntry>> get_entry(HistoryDb& h, std::int64_t id) {
  auto e = VX_TRY_AS(sqlite::query_one(h.conn, kGetEntrySql, {id}, entry_from_row), HistoryError::from_db);
  return e;
}

// Two cases end as none: no row with that id, and a row whose audio is NULL.
Result<std::optional<sqlite::Blob>> get_entry_audio(HistoryDb& h, std::int64_t id) {
  auto a = VX_TRY_AS(sqlite::query_one(h.conn, "SELECT audio FROM entries WHERE id = ?1", {id},
                             [](const sqlite::Row& row) { return row.get<std::optional<sqlite::Blob>>(0); }), HistoryError::from_db);
  // The outer optional tells whether a row was found, the inner one whether it holds audio.
  if (!a) return std::optional<sqlite::Blob>();
  return std::move(*a);
}

}  // namespace vorbellix::history::db

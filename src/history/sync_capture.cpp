// Turning changed rows of `entries` and `notes` into queued sync changes.
#include <fmt/format.h>

#include <cmath>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/schema.hpp"
#include "history/db.hpp"
#include "history/entries.hpp"

namespace vorbellix::history::db {

namespace {

using core::json::Json;
using vorbellix_sync::RecordKind;

// The column order is a contract with entry_sync_body, which reads by index: a column inserted in
// the middle shifts each later one into the wrong JSON member without an error.
constexpr std::string_view kDictationSyncSql =
    "SELECT sync_id, created_at, mode_id, app_bundle_id, language, raw_text, polished_text, stt_provider, "
    "stt_model, llm_provider, llm_model, latency_ms_json, cost_usd, injected_ok, edited_text, corrections "
    "FROM entries WHERE sync_id = ?1";
// A note whose body is blank matches no row here, so capture_changed_rows queues it with no
// record, just as it does for an id that is gone. SQLite's one-argument trim strips spaces only,
// so a body of newlines still counts as text.
constexpr std::string_view kNoteSyncSql =
    "SELECT sync_id, created_at, updated_at, day, body FROM notes\n"
    "                         WHERE sync_id = ?1 AND trim(body) != ''";

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Both public id lookups end here. Without a capture target the query is skipped, and a failure is
// logged rather than returned, so callers can't tell an empty list from a failed read.
std::vector<std::string> collect_sync_ids(HistoryDb& h, std::string_view table, std::string_view condition,
                                          const sqlite::Arg* param) {
  std::vector<std::string> ids;
  if (!h.capture) return ids;
  // A table name can't be bound as an SQL parameter and has to be pasted into the statement, hence
  // this check. The condition is pasted as it stands, so values belong in ?1, through param.
  if (!sqlite::is_identifier(table)) {
    core::log::warn(kLogTarget, "sync: could not read changed rows: invalid table name: \"{}\"", table);
    return ids;
  }
  // The parentheses keep an OR inside the condition from escaping the NULL test: without them, "a
  // OR b" would also admit rows with b true and no sync_id.
  const std::string sql =
      fmt::format("SELECT sync_id FROM {} WHERE sync_id IS NOT NULL AND ({})", table, condition);
  std::span<const sqlite::Arg> args;
  if (param) args = std::span<const sqlite::Arg>(param, 1);
  auto walked = sqlite::query_all(h.conn, sql, args, [&](const sqlite::Row& row) -> sqlite::Status {
    auto id = VX_TRY(read_text(row, 0));
    ids.push_back(std::move(id));
    return {};
  });
  // Ids gathered before the failure are dropped, so the result is either the full list or empty.
  if (!walked) {
    core::log::warn(kLogTarget, "sync: could not read changed rows: {}", walked.error().message());
    return {};
  }
  return ids;
}

}  // namespace

std::vector<std::string> sync_ids_where(HistoryDb& h, std::string_view table, std::string_view condition,
                                        const sqlite::Arg& param) {
  return collect_sync_ids(h, table, condition, &param);
}

// The condition "1" is true for each row, leaving only the sync_id test as a filter.
std::vector<std::string> all_sync_ids(HistoryDb& h, std::string_view table) {
  return collect_sync_ids(h, table, "1", nullptr);
}

Result<Json> entry_sync_body(const sqlite::Row& row) {
  Json body = Json::object();
  static constexpr std::string_view kTextMembers[] = {"id", "created_at"};
  for (int i = 0; i < 2; ++i) {
    auto v = VX_TRY_AS(read_text(row, i), HistoryError::from_db);
    body[std::string(kTextMembers[i])] = std::move(v);
  }
  // Columns 2 to 11: optional texts, except raw_text (5), which is required.
  static constexpr std::string_view kMiddle[] = {"mode_id",      "app_bundle_id", "language",     "raw_text",
                                                 "polished_text", "stt_provider", "stt_model",    "llm_provider",
                                                 "llm_model",    "latency_ms_json"};
  // The index is offset by the two columns already read: i = 3 is column 5, raw_text, and i = 9 is
  // column 11, latency_ms_json, which goes in as a string and is not parsed.
  for (int i = 0; i < 10; ++i) {
    const int col = i + 2;
    if (col == 5) {
      auto v = VX_TRY_AS(read_text(row, col), HistoryError::from_db);
      body[std::string(kMiddle[i])] = std::move(v);
    } else {
      auto v = VX_TRY_AS(read_opt_text(row, col), HistoryError::from_db);
      body[std::string(kMiddle[i])] = opt_json(v);
    }
  }
  auto cost = VX_TRY_AS(row.get<std::optional<double>>(12), HistoryError::from_db);
  // JSON has no form for NaN or infinity, so these become null like a missing cost.
  body["cost_usd"] = (cost && std::isfinite(*cost)) ? Json(*cost) : Json(nullptr);
  auto injected = VX_TRY_AS(row.get<bool>(13), HistoryError::from_db);
  body["injected_ok"] = injected;
  auto edited = VX_TRY_AS(read_opt_text(row, 14), HistoryError::from_db);
  body["edited_text"] = opt_json(edited);
  auto corrections = VX_TRY_AS(read_opt_text(row, 15), HistoryError::from_db);
  body["corrections"] = opt_json(corrections);
  return body;
}

Result<Json> note_sync_body(const sqlite::Row& row) {
  Json body = Json::object();
  static constexpr std::string_view kMembers[] = {"id", "created_at", "updated_at", "day", "body"};
  for (int i = 0; i < 5; ++i) {
    auto v = VX_TRY_AS(read_text(row, i), HistoryError::from_db);
    body[std::string(kMembers[i])] = std::move(v);
  }
  return body;
}

// A missing, non-string or unparsable created_at gives no time instead of an error, so the row is
// still captured.
std::optional<std::int64_t> sync_created_ms(const Json& body) {
  auto it = body.find("created_at");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto parsed = core::rfc3339::parse(it->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return core::rfc3339::unix_ms(parsed->instant);
}

// There are three outcomes: an error, an empty optional when the kind is not handled or no row
// matches, and a filled change. Callers must test both layers.
Result<std::optional<RowChange>> read_row_for_sync(HistoryDb& h, RecordKind kind, std::string_view sync_id) {
  std::string_view sql;
  Result<Json> (*body_of)(const sqlite::Row&) = nullptr;
  if (kind == RecordKind::Dictation) {
    sql = kDictationSyncSql;
    body_of = entry_sync_body;
  } else if (kind == RecordKind::Note) {
    sql = kNoteSyncSql;
    body_of = note_sync_body;
  } else {
    return std::optional<RowChange>();
  }
  // The row callback can only return an optional, so the reason for a failed conversion leaves
  // through this variable. It must be checked before body, whose outer optional is filled even
  // when the inner one is empty, and the double dereference below relies on that.
  std::optional<HistoryError> read_error;
  auto body = VX_TRY_AS(sqlite::query_one(h.conn, sql, {sync_id}, [&](const sqlite::Row& row) -> std::optional<Json> {
    auto b = body_of(row);
    if (!b) {
      read_error = b.error();
      return std::nullopt;
    }
    return std::move(*b);
  }), HistoryError::from_db);
  if (read_error) return std::unexpected(*read_error);
  if (!body) return std::optional<RowChange>();
  const Json& b = **body;
  auto record = vorbellix_sync::row_record(kind, core::json::compact(b));
  if (!record) return std::unexpected(HistoryError::sync_id(record.error().message()));
  return std::optional<RowChange>(RowChange{sync_created_ms(b), std::move(*record)});
}

// Ids are handled one by one, so a row that can't be read is logged and skipped while the rest are
// still queued.
void capture_changed_rows(HistoryDb& h, RecordKind kind, const std::vector<std::string>& sync_ids) {
  if (!h.capture) return;
  const std::string name(vorbellix_sync::kind_name(kind));
  for (const std::string& id : sync_ids) {
    auto change = read_row_for_sync(h, kind, id);
    if (!change) {
      core::log::warn(kLogTarget, "sync: could not read a changed row: {}", change.error().message());
      continue;
    }
    sync::capture::CapturedChange captured;
    captured.key = name + ":" + id;
    // With no row the change is still queued, holding its key and an empty record list.
    if (*change) captured.records.push_back({(*change)->created_ms, std::move((*change)->record)});
    sync::capture::queue_change(*h.capture, std::move(captured));
  }
}

}  // namespace vorbellix::history::db

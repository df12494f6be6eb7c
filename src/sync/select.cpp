/*
 * Reads whole sync record rows under a caller-chosen condition and sorts rows for pushing. Rows
 * leave the query in rowid order, and the push sort is stable, so rows with the same key stay in
 * that order.
 */
#include "sync/select.hpp"

#include <algorithm>
#include <string>

#include "core/try.hpp"
#include "db/statement.hpp"

namespace vorbellix::sync::engine {

db::Result<std::vector<SyncRecordRow>> select_records(db::Connection& conn, std::string_view clause) {
  const std::string sql =
      "SELECT " + std::string(kRecordColumns) + " FROM sync_records " + std::string(clause) + " ORDER BY rowid";
  auto stmt = VX_TRY(conn.prepare(sql));
  // Nothing is bound here, and SQLite reads an unbound parameter as NULL, so a clause with one
  // would quietly select the wrong rows.
  if (stmt.parameter_count() != 0)
    return std::unexpected(db::DbError::wrapper(db::DbErrorKind::ParameterCount, "wrong number of parameters"));
  std::vector<SyncRecordRow> rows;
  VX_TRY(stmt.each_row([&](const db::Row& row) -> db::Status {
    rows.push_back(VX_TRY(record_from_row(row)));
    return {};
  }));
  return rows;
}

std::pair<int, std::int64_t> push_order_key(std::string_view kind, std::optional<std::int64_t> created_ms) {
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"pref", 0},
      {"mode", 1},          {"snippet", 1},          {"transform", 1},
      {"mode_platform", 2}, {"snippet_platform", 2}, {"transform_platform", 2},
      {"term", 3},          {"replacement", 3},
      {"project", 4},
      {"meeting", 5},
      {"todo", 6},          {"meeting_notes", 6},    {"meeting_summary", 6}, {"meeting_transcript", 6},
      {"chat", 7},
      {"note", 8},
  };
  // A kind outside the table keeps 9: "term" created at 500 gives (3, 500), an unlisted kind (9,
  // 500).
  int rank = 9;
  for (const auto& [name, r] : kRanks)
    if (kind == name) rank = r;
  return {rank, created_ms.value_or(0)};
}

std::pair<int, std::int64_t> push_order_key(const SyncRecordRow& row) { return push_order_key(row.kind, row.created_ms); }

void sort_for_push(std::vector<SyncRecordRow>& rows) {
  // Pairs compare by rank before time, so (1, 900) goes ahead of (3, 100).
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SyncRecordRow& a, const SyncRecordRow& b) { return push_order_key(a) < push_order_key(b); });
}

}  // namespace vorbellix::sync::engine

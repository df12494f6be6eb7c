#include "history/internal/search.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "text/utf8.hpp"

namespace vorbellix::history {

namespace {

constexpr std::string_view kColumns =
    "SELECT id, created_at, mode_id, app_bundle_id, language, raw_text,\n"
    "       polished_text, stt_provider, stt_model, llm_provider, llm_model,\n"
    "       latency_ms_json, cost_usd, injected_ok, audio_ms,\n"
    "       audio IS NOT NULL, audio_format, applied\n"
    "FROM entries\n";

// The rows from the newest through the window's last: every row sorting at or above the
// created_at of the window's last row is a prefix of the history's order, whatever the ties. A
// history shorter than the window has no such row and the scan finds nothing.
constexpr std::string_view kWindowSql =
    "WHERE created_at >= (SELECT created_at FROM entries ORDER BY created_at DESC LIMIT 1 OFFSET ?4)\n"
    "  AND (raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\')\n"
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT ?2 OFFSET ?3";

constexpr std::string_view kScanSql =
    "WHERE raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\'\n"
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT ?2 OFFSET ?3";

// Above this many rows for the rarest trigram of a text, reading the candidates costs more than the
// scan: the scan answers.
constexpr std::int64_t kMostCandidates = 2000;
// The rarest trigrams asked of the index; more narrow little and cost a walk of each one's rows.
constexpr std::size_t kTrigramsAsked = 3;
// Counting a trigram's rows walks its whole row list, which for a common one costs as much as a
// good part of the scan: only this many trigrams, spread over the text, are counted.
constexpr std::size_t kTrigramsCounted = 4;

constexpr sqlite::FixedSql kTermsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.entries_fts_terms USING fts5vocab(main, 'entries_fts', 'row');";

constexpr std::string_view kIndexSql =
    "WHERE id IN (SELECT rowid FROM entries_fts WHERE entries_fts MATCH ?4)\n"
    "  AND (raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\')\n"
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT ?2 OFFSET ?3";

constexpr sqlite::FixedSql kIndexScript = R"sql(
CREATE VIRTUAL TABLE entries_fts USING fts5(
  raw_text, polished_text, content = 'entries', content_rowid = 'id', tokenize = 'trigram'
);
CREATE TRIGGER entries_fts_insert AFTER INSERT ON entries BEGIN
  INSERT INTO entries_fts (rowid, raw_text, polished_text) VALUES (new.id, new.raw_text, new.polished_text);
END;
CREATE TRIGGER entries_fts_delete AFTER DELETE ON entries BEGIN
  INSERT INTO entries_fts (entries_fts, rowid, raw_text, polished_text)
    VALUES ('delete', old.id, old.raw_text, old.polished_text);
END;
CREATE TRIGGER entries_fts_update AFTER UPDATE OF id, raw_text, polished_text ON entries BEGIN
  INSERT INTO entries_fts (entries_fts, rowid, raw_text, polished_text)
    VALUES ('delete', old.id, old.raw_text, old.polished_text);
  INSERT INTO entries_fts (rowid, raw_text, polished_text) VALUES (new.id, new.raw_text, new.polished_text);
END;
INSERT INTO entries_fts (entries_fts) VALUES ('rebuild');
)sql";

constexpr sqlite::FixedSql kDropIndexScript =
    "DROP TRIGGER IF EXISTS entries_fts_insert;\n"
    "DROP TRIGGER IF EXISTS entries_fts_delete;\n"
    "DROP TRIGGER IF EXISTS entries_fts_update;\n"
    "DROP TABLE IF EXISTS entries_fts;";

constexpr std::string_view kIndexParts[] = {"entries_fts", "entries_fts_insert", "entries_fts_delete",
                                            "entries_fts_update"};

// One FTS5 string: the text in double quotes, inner quotes doubled.
std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Every run of three characters of valid UTF-8 text, once each.
std::vector<std::string> trigrams(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(text.size());
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
    std::string t(text.substr(starts[i], starts[i + 3] - starts[i]));
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// The index's own spelling of a trigram for ASCII (lower case). Other letters are left as they
// are, so a count may miss their folded form; that only misjudges the cost, never the answer.
std::string index_term(std::string t) {
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

// The match expression of the rarest trigrams of `search` (all of them must be in a row that holds
// the text), or nothing when even the rarest is in too many rows for the index to pay.
Result<std::optional<std::string>> rare_trigrams(HistoryDb& h, std::string_view search) {
  VX_TRY_AS(h.conn.exec(kTermsTable), HistoryError::from_db);
  std::vector<std::string> all = trigrams(search);
  std::vector<std::string> counted;
  for (std::size_t i = 0; i < kTrigramsCounted && i < all.size(); ++i) {
    const std::size_t at = all.size() <= kTrigramsCounted ? i : i * (all.size() - 1) / (kTrigramsCounted - 1);
    if (std::find(counted.begin(), counted.end(), all[at]) == counted.end()) counted.push_back(all[at]);
  }
  std::vector<std::pair<std::int64_t, std::string>> ranked;
  for (std::string& t : counted) {
    auto rows = VX_TRY_AS(sqlite::query_one(h.conn, "SELECT doc FROM temp.entries_fts_terms WHERE term = ?1", {index_term(t)},
                                  [](const sqlite::Row& r) { return r.get<std::int64_t>(0); }), HistoryError::from_db);
    ranked.emplace_back(rows.value_or(0), std::move(t));
  }
  std::sort(ranked.begin(), ranked.end());
  if (ranked.empty() || ranked.front().first > kMostCandidates) return std::optional<std::string>();
  std::string match;
  for (std::size_t i = 0; i < ranked.size() && i < kTrigramsAsked; ++i) {
    if (i) match += " AND ";
    match += fts_string(ranked[i].second);
  }
  return std::optional<std::string>(std::move(match));
}

Result<std::vector<HistoryEntry>> page(HistoryDb& h, std::string_view where, std::span<const sqlite::Arg> args) {
  std::string sql(kColumns);
  sql += where;
  return query_entries(h, sql, args);
}

}  // namespace

bool indexable_search(std::string_view search) {
  if (search.find('\0') != std::string_view::npos || !text::is_valid_utf8(search)) return false;
  std::size_t chars = 0;
  for (char c : search)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars >= 3;
}

std::int64_t scan_window(std::uint32_t limit, std::uint32_t offset) {
  return 20 * (static_cast<std::int64_t>(limit) + offset);
}

Result<std::vector<HistoryEntry>> search_rows(HistoryDb& h, std::string_view search, std::uint32_t limit,
                                              std::uint32_t offset, std::int64_t window) {
  if (limit == 0) return std::vector<HistoryEntry>{};
  const std::string pattern = "%" + like_literal(search) + "%";
  if (window > 0) {
    const sqlite::Arg args[] = {pattern, limit, offset, window - 1};
    auto rows = page(h, kWindowSql, args);
    if (!rows || rows->size() == limit) return rows;
  }
  auto match = VX_TRY(rare_trigrams(h, search));
  if (!match) {
    const sqlite::Arg args[] = {pattern, limit, offset};
    return page(h, kScanSql, args);
  }
  const sqlite::Arg args[] = {pattern, limit, offset, *match};
  return page(h, kIndexSql, args);
}

}  // namespace vorbellix::history

namespace vorbellix::history::db {

Result<void> ensure_search_index(sqlite::Connection& conn) {
  std::int64_t present = 0;
  for (std::string_view name : kIndexParts) {
    auto found = VX_TRY_AS(sqlite::query_one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", {name},
                                   [](const sqlite::Row& r) { return r.get<std::int64_t>(0); }), HistoryError::from_db);
    present += found.value_or(0);
  }
  if (present == static_cast<std::int64_t>(std::size(kIndexParts))) return {};
  auto tx = VX_TRY_AS(sqlite::Transaction::begin(conn), HistoryError::from_db);
  // A file with only some of the parts (made by hand, or by a build that differs) starts over.
  VX_TRY_AS(conn.exec(kDropIndexScript), HistoryError::from_db);
  VX_TRY_AS(conn.exec(kIndexScript), HistoryError::from_db);
  VX_TRY_AS(tx.commit(), HistoryError::from_db);
  return {};
}

}  // namespace vorbellix::history::db

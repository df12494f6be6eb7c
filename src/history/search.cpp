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

// How many rows a trigram's probe reads at most: enough to tell its share of the rows, few enough
// that a trigram in every row costs no more to probe than a rare one.
constexpr std::int64_t kProbeRows = 1000;
// The trigrams probed, those spanning a word boundary (the rarest, as a rule) first.
constexpr std::size_t kTrigramsProbed = 8;
// The rarest trigrams asked of the index at most; each more narrows the candidates but costs a
// walk of its rows.
constexpr std::size_t kTrigramsAsked = 3;
// The cost of the index relative to the scan's per row: one entry of a trigram's row list, one
// candidate row read and matched. The index answers only when its estimate stays under
// kIndexShare of the scan's, so that a misjudged estimate still leaves it no slower.
constexpr double kEntryCost = 0.4;
constexpr double kCandidateCost = 1.0;
constexpr double kIndexShare = 0.6;

// The rows holding one trigram, up to kProbeRows of them, and the last of those rows' ids: the
// index hands rows on in id order, so a probe that stops early tells the trigram's share of the
// ids it walked.
constexpr std::string_view kProbeSql =
    "SELECT COUNT(*), MAX(rowid) FROM (SELECT rowid FROM entries_fts WHERE entries_fts MATCH ?1 LIMIT ?2)";
// Each in a query of its own, which reads one end of the id order only.
constexpr std::string_view kIdRangeSql = "SELECT (SELECT MIN(id) FROM entries), (SELECT MAX(id) FROM entries)";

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

bool spans_words(std::string_view trigram) {
  return std::any_of(trigram.begin(), trigram.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
  });
}

// The match expression of the rarest trigrams of `search` (all of them must be in a row that holds
// the text), or nothing when reading their rows and then the candidates would cost about as much as
// the scan.
Result<std::optional<std::string>> rare_trigrams(HistoryDb& h, std::string_view search) {
  std::vector<std::string> all = trigrams(search);
  std::stable_partition(all.begin(), all.end(), [](const std::string& t) { return spans_words(t); });
  if (all.size() > kTrigramsProbed) all.resize(kTrigramsProbed);

  struct Ids {
    std::int64_t first = 0, last = 0;
  };
  auto range = VX_TRY_AS(sqlite::query_one(h.conn, kIdRangeSql, sqlite::Args{}, [](const sqlite::Row& r) {
                           return Ids{r.get<std::optional<std::int64_t>>(0).value_or(0).value_or(0),
                                      r.get<std::optional<std::int64_t>>(1).value_or(0).value_or(0)};
                         }),
                         HistoryError::from_db);
  const Ids ids = range.value_or(Ids{});
  const double span = static_cast<double>(std::max<std::int64_t>(ids.last - ids.first + 1, 1));

  // Each trigram with the rows estimated to hold it.
  std::vector<std::pair<double, std::string>> ranked;
  for (std::string& t : all) {
    struct Probe {
      std::int64_t found = 0, last = 0;
    };
    // The index folds the trigram's case itself, as it folded the texts'.
    const std::string quoted = fts_string(t);
    const sqlite::Arg args[] = {quoted, kProbeRows};
    auto probe = VX_TRY_AS(sqlite::query_one(h.conn, kProbeSql, args, [](const sqlite::Row& r) {
                             return Probe{r.get<std::int64_t>(0).value_or(0),
                                          r.get<std::optional<std::int64_t>>(1).value_or(0).value_or(0)};
                           }),
                           HistoryError::from_db);
    const Probe p = probe.value_or(Probe{});
    double rows = static_cast<double>(p.found);
    if (p.found >= kProbeRows) {
      const double walked = static_cast<double>(std::max<std::int64_t>(p.last - ids.first + 1, 1));
      rows = std::min(span, span * static_cast<double>(p.found) / walked);
    }
    ranked.emplace_back(rows, std::move(t));
    // No row holds it: no row holds the text either, and no other probe can say more.
    if (p.found == 0) break;
  }
  if (ranked.empty()) return std::optional<std::string>();
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The number of rarest trigrams that costs least, taking them as independent of each other.
  std::size_t best = 0;
  double best_cost = kIndexShare * span;
  double entries = 0;
  double candidates = span;
  for (std::size_t k = 0; k < ranked.size() && k < kTrigramsAsked; ++k) {
    entries += ranked[k].first;
    candidates *= ranked[k].first / span;
    const double cost = kEntryCost * entries + kCandidateCost * candidates;
    if (cost < best_cost) {
      best_cost = cost;
      best = k + 1;
    }
  }
  if (best == 0) return std::optional<std::string>();
  std::string match;
  for (std::size_t i = 0; i < best; ++i) {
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

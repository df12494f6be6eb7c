#include "history/internal/search.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/ascii.hpp"
#include "core/try.hpp"
#include "db/fts.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "text/case.hpp"
#include "text/utf8.hpp"

namespace vorbellix::history {

namespace {

constexpr std::string_view kColumns =
    "SELECT id, created_at, mode_id, app_bundle_id, language, raw_text,\n"
    "       polished_text, stt_provider, stt_model, llm_provider, llm_model,\n"
    "       latency_ms_json, cost_usd, injected_ok, audio_ms,\n"
    "       audio IS NOT NULL, audio_format, applied\n"
    "FROM entries\n";

constexpr std::string_view kScanWhere =
    "WHERE raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\'\n"
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT ?2 OFFSET ?3";

// The rows of a page, by their ids as a JSON array.
constexpr std::string_view kPageWhere =
    "WHERE id IN (SELECT value FROM json_each(?1))\n"
    "ORDER BY created_at DESC, id DESC";

// The index's candidates from the largest id down, each with whether it matches. A candidate
// holds the trigrams asked at the distances the search puts between them (?4), not only near each
// other: of the rows where a phrase's common trigrams lie close, few hold them exactly so.
constexpr std::string_view kIndexWalkSql =
    "SELECT e.id, e.created_at, e.raw_text LIKE ?1 ESCAPE '\\' OR e.polished_text LIKE ?1 ESCAPE '\\'\n"
    "FROM entries_fts CROSS JOIN entries AS e ON e.id = entries_fts.rowid\n"
    "WHERE entries_fts MATCH ?2 AND entries_fts.rowid < ?3 AND phrases_at(entries_fts, ?4)\n"
    "ORDER BY entries_fts.rowid DESC";

// The same candidates from the smallest id up, the order FTS5 reads its row lists in: a walk that
// must read them all costs it less this way.
constexpr std::string_view kIndexWalkUpSql =
    "SELECT e.id, e.created_at, e.raw_text LIKE ?1 ESCAPE '\\' OR e.polished_text LIKE ?1 ESCAPE '\\'\n"
    "FROM entries_fts CROSS JOIN entries AS e ON e.id = entries_fts.rowid\n"
    "WHERE entries_fts MATCH ?2 AND entries_fts.rowid < ?3 AND phrases_at(entries_fts, ?4)\n"
    "ORDER BY entries_fts.rowid ASC";

// The matching rows with an id below ?2, from the largest id down: a walk of the table in its own
// order.
constexpr std::string_view kScanWalkSql =
    "SELECT id, created_at FROM entries\n"
    "WHERE id < ?2 AND (raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\')\n"
    "ORDER BY id DESC";

// The created_at of the row that many rows below the newest (below a created_at when given), and
// the matching rows from there up, newest first. Every row at or above that created_at is a prefix
// of the history's order, whatever the ties, so matches found there in that order are the first
// matches of the whole history.
constexpr std::string_view kNthNewestSql =
    "SELECT 0, created_at FROM entries ORDER BY created_at DESC LIMIT 1 OFFSET ?1";
constexpr std::string_view kNthNewestBelowSql =
    "SELECT 0, created_at FROM entries WHERE created_at < ?2 ORDER BY created_at DESC LIMIT 1 OFFSET ?1";
constexpr std::string_view kRecentMatches = " (raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\')\n"
                                            "ORDER BY created_at DESC, id DESC LIMIT ?2";
constexpr std::string_view kRecentWhere[] = {
    "WHERE",                                         // every row
    "WHERE created_at >= ?3 AND",                    // from a created_at on
    "WHERE created_at < ?3 AND",                     // below one
    "WHERE created_at >= ?3 AND created_at < ?4 AND",  // between
};

// The newest rows scanned first at most, however deep the page; and the further rows scanned
// in created_at order at most when those held some matches, before the index is asked.
constexpr std::int64_t kScanFirstMost = 1000;
constexpr std::int64_t kScanOnMost = 1000;

// The matching rows below an id that are newer than a created_at, newest first, read through the
// created_at index (the unary + keeps the id out of the choice of index).
constexpr std::string_view kNewerSql =
    "SELECT id, created_at FROM entries\n"
    "WHERE created_at > ?2 AND +id < ?3 AND (raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\')\n"
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT ?4";

// How many rows a trigram's probe reads at most: enough to tell its share of the rows, few enough
// that a trigram in every row costs no more to probe than a rare one.
constexpr std::int64_t kProbeRows = 64;
// The trigrams probed, those spanning a word boundary (the rarest, as a rule) first.
constexpr std::size_t kTrigramsProbed = 8;
// The rarest trigrams asked of the index at most: each more narrows the candidates (they must
// stand as far apart as in the search) but costs a walk of its rows, which on a history of common
// words is most of a search's time: FTS5's own phrase of every trigram of a four-word phrase takes
// about ten times as long as three of them.
constexpr std::size_t kTrigramsAsked = 3;

// The rows holding one trigram, up to kProbeRows of them, and the last of those rows' ids: the
// index hands rows on in id order, so a probe that stops early tells the trigram's share of the
// ids it walked.
constexpr std::string_view kProbeSql =
    "SELECT COUNT(*), MAX(rowid) FROM (SELECT rowid FROM entries_fts WHERE entries_fts MATCH ?1 LIMIT ?2)";
// Each in a query of its own, which reads one end of the id order only.
constexpr std::string_view kIdRangeSql = "SELECT (SELECT MIN(id) FROM entries), (SELECT MAX(id) FROM entries)";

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

constexpr sqlite::FixedSql kPageCacheSql = "PRAGMA cache_size = -8192";

constexpr std::string_view kIndexParts[] = {"entries_fts", "entries_fts_insert", "entries_fts_delete",
                                            "entries_fts_update"};

// The last two characters of each text and its last one: where a search of one or two characters
// can stand without a trigram of the index starting with it.
constexpr sqlite::FixedSql kTailIndexScript =
    "CREATE INDEX IF NOT EXISTS entries_raw_tail ON entries(substr(raw_text, -2));\n"
    "CREATE INDEX IF NOT EXISTS entries_polished_tail ON entries(substr(polished_text, -2));\n"
    "CREATE INDEX IF NOT EXISTS entries_raw_last ON entries(substr(raw_text, -1));\n"
    "CREATE INDEX IF NOT EXISTS entries_polished_last ON entries(substr(polished_text, -1));";
constexpr std::string_view kTailIndexes[] = {"entries_raw_tail", "entries_polished_tail", "entries_raw_last",
                                             "entries_polished_last"};

// The index's own terms (trigrams, folded as it folds the texts), with the rows holding each, made
// for the connection: it lives in its temporary schema and changes nothing in the file.
constexpr sqlite::FixedSql kTermsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.entries_fts_terms USING fts5vocab(main, entries_fts, row)";
constexpr std::string_view kTermsFrom = "SELECT term, doc FROM temp.entries_fts_terms WHERE term >= ?1 AND term < ?2";
constexpr std::string_view kRowsOfTerms = "SELECT rowid FROM entries_fts WHERE entries_fts MATCH ?1";
// The rows whose texts end in ?1 (two characters, or one for a text of one character), and for a
// search of one character also the rows whose texts end in it, or in it and one more (?2 is ?1 with
// its last byte raised: the texts' ends that start with ?1 lie in [?1, ?2)).
constexpr std::string_view kRowsEndingInTwo =
    "SELECT id FROM entries WHERE substr(raw_text, -2) = ?1\n"
    "UNION ALL SELECT id FROM entries WHERE substr(polished_text, -2) = ?1";
constexpr std::string_view kRowsEndingInOne =
    "SELECT id FROM entries WHERE substr(raw_text, -1) = ?1\n"
    "UNION ALL SELECT id FROM entries WHERE substr(polished_text, -1) = ?1\n"
    "UNION ALL SELECT id FROM entries WHERE substr(raw_text, -2) >= ?1 AND substr(raw_text, -2) < ?2\n"
    "UNION ALL SELECT id FROM entries WHERE substr(polished_text, -2) >= ?1 AND substr(polished_text, -2) < ?2";
// One candidate: its created_at and whether it matches.
constexpr std::string_view kCandidateSql =
    "SELECT id, created_at, raw_text LIKE ?1 ESCAPE '\\' OR polished_text LIKE ?1 ESCAPE '\\' FROM entries WHERE id = ?2";
// The index's candidates of a short search name more than this share of the rows: the walk in id
// order meets matches as soon.
constexpr double kShortCandidateShare = 0.25;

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

// A run of three characters of the search and where it starts, in characters.
struct Trigram {
  std::string text;
  std::int64_t at = 0;
};

bool same_ascii_folded(std::string_view a, std::string_view b) { return core::ascii::equal_ignoring_case(a, b); }

// Every run of three characters of valid UTF-8 text, once each (runs that differ only in the case
// of ASCII letters are one run to the index), at its first place.
std::vector<Trigram> trigrams(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(text.size());
  std::vector<Trigram> out;
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
    std::string t(text.substr(starts[i], starts[i + 3] - starts[i]));
    if (std::none_of(out.begin(), out.end(), [&](const Trigram& o) { return same_ascii_folded(o.text, t); }))
      out.push_back({std::move(t), static_cast<std::int64_t>(i)});
  }
  return out;
}

bool spans_words(std::string_view trigram) {
  return std::any_of(trigram.begin(), trigram.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
  });
}

// What the index says of a search before any row is read.
struct IndexPlan {
  // Some trigram of the search is in no row: no row holds the search either.
  bool none = false;
  // The match expression naming every row that may hold the search.
  std::string match;
  // Where each of its trigrams starts in the search, in characters, in the expression's order.
  std::string offsets;
};

struct RowIds {
  std::int64_t first = 0, last = 0;
};

Result<RowIds> row_id_range(HistoryDb& h) {
  auto range = VX_TRY_AS(sqlite::query_one(h.conn, kIdRangeSql, sqlite::Args{}, [](const sqlite::Row& r) {
                           return RowIds{r.get<std::optional<std::int64_t>>(0).value_or(0).value_or(0),
                                         r.get<std::optional<std::int64_t>>(1).value_or(0).value_or(0)};
                         }),
                         HistoryError::from_db);
  return range.value_or(RowIds{});
}

using RankedTrigrams = std::vector<std::pair<double, Trigram>>;

// Each trigram with the rows estimated to hold it, the rarest first; none when one is in no row.
Result<std::optional<RankedTrigrams>> ranked_trigrams(HistoryDb& h, std::vector<Trigram> all, const RowIds& ids, double span) {
  RankedTrigrams ranked;
  for (Trigram& t : all) {
    struct Probe {
      std::int64_t found = 0, last = 0;
    };
    // The index folds the trigram's case itself, as it folded the texts'.
    const std::string quoted = fts_string(t.text);
    const sqlite::Arg args[] = {quoted, kProbeRows};
    auto probe = VX_TRY_AS(sqlite::query_one(h.conn, kProbeSql, args, [](const sqlite::Row& r) {
                             return Probe{r.get<std::int64_t>(0).value_or(0),
                                          r.get<std::optional<std::int64_t>>(1).value_or(0).value_or(0)};
                           }),
                           HistoryError::from_db);
    const Probe p = probe.value_or(Probe{});
    if (p.found == 0) return std::optional<RankedTrigrams>();
    double rows = static_cast<double>(p.found);
    if (p.found >= kProbeRows) {
      const double walked = static_cast<double>(std::max<std::int64_t>(p.last - ids.first + 1, 1));
      rows = std::min(span, span * static_cast<double>(p.found) / walked);
    }
    ranked.emplace_back(rows, std::move(t));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return std::optional<RankedTrigrams>(std::move(ranked));
}

// The first `asked` trigrams NEAR each other, with the offsets they stand at in the search.
IndexPlan near_plan(const RankedTrigrams& ranked, std::size_t asked) {
  std::int64_t from = ranked[0].second.at, to = from;
  std::string match = "NEAR(";
  std::string offsets;
  for (std::size_t i = 0; i < asked; ++i) {
    const Trigram& t = ranked[i].second;
    from = std::min(from, t.at);
    to = std::max(to, t.at);
    if (i) {
      match += ' ';
      offsets += ' ';
    }
    match += fts_string(t.text);
    offsets += std::to_string(t.at);
  }
  // NEAR counts the tokens between the end of the first and the start of the last; each trigram
  // is one token and the next character's trigram the next token.
  match += ", " + std::to_string(to - from - 1) + ")";
  return IndexPlan{.none = false, .match = std::move(match), .offsets = std::move(offsets)};
}

// The match expression of the rarest trigrams of `search`. A row holding the search holds each of
// them in one column at the distances the search puts between them, so asking for them NEAR each
// other within that span, and then at exactly those distances (the offsets), narrows the candidates
// far below what each trigram names alone: the trigrams of a phrase of common words are each in
// most rows, but seldom that close together, and seldom exactly that far apart.
Result<IndexPlan> index_plan(HistoryDb& h, std::string_view search, double few_candidates) {
  std::vector<Trigram> all = trigrams(search);
  std::stable_partition(all.begin(), all.end(), [](const Trigram& t) { return spans_words(t.text); });
  if (all.size() > kTrigramsProbed) all.resize(kTrigramsProbed);

  const RowIds ids = VX_TRY(row_id_range(h));
  const double span = static_cast<double>(std::max<std::int64_t>(ids.last - ids.first + 1, 1));
  const auto found = VX_TRY(ranked_trigrams(h, std::move(all), ids, span));
  if (!found) return IndexPlan{.none = true, .match = {}, .offsets = {}};
  const RankedTrigrams& ranked = *found;

  std::size_t asked = 1;
  double candidates = ranked[0].first;
  while (asked < ranked.size() && asked < kTrigramsAsked && candidates > few_candidates) {
    candidates *= ranked[asked].first / span;
    ++asked;
  }
  if (asked == 1) return IndexPlan{.none = false, .match = fts_string(ranked[0].second.text), .offsets = {}};
  return near_plan(ranked, asked);
}

// A matching row's place in the history's order. SQLite orders created_at values by storage
// class (every TEXT before every BLOB) and then by their bytes; the column's TEXT affinity leaves
// no number in it, and it is NOT NULL.
struct Found {
  std::int64_t id = 0;
  bool blob = false;
  std::string created;
};

// True when `a` comes before `b` in created_at DESC, id DESC.
bool comes_before(const Found& a, const Found& b) {
  if (a.blob != b.blob) return a.blob;
  if (const int c = a.created.compare(b.created); c != 0) return c > 0;
  return a.id > b.id;
}

// The id and created_at of a walked row, or none for a created_at this order cannot place.
sqlite::Result<std::optional<Found>> read_found(const sqlite::Row& row) {
  Found f;
  f.id = VX_TRY(row.get<std::int64_t>(0));
  switch (row.type(1)) {
    case sqlite::ColumnType::Text: f.created = VX_TRY(row.get<std::string>(1)); break;
    case sqlite::ColumnType::Blob: {
      const sqlite::Blob b = VX_TRY(row.get<sqlite::Blob>(1));
      f.blob = true;
      f.created.assign(b.begin(), b.end());
      break;
    }
    default: return std::optional<Found>();
  }
  return std::optional<Found>(std::move(f));
}

// The first `keep` matches in the history's order among those added.
class FirstMatches {
 public:
  explicit FirstMatches(std::uint64_t keep) : keep_(keep) {}
  void add(Found f) {
    kept_.push_back(std::move(f));
    std::push_heap(kept_.begin(), kept_.end(), comes_before);
    if (kept_.size() > keep_) {
      std::pop_heap(kept_.begin(), kept_.end(), comes_before);
      kept_.pop_back();
    }
  }
  bool full() const { return kept_.size() >= keep_; }
  bool empty() const { return kept_.empty(); }
  // The last of the kept matches in the history's order.
  const Found& last() const { return kept_.front(); }
  std::vector<Found> in_order() && {
    std::sort_heap(kept_.begin(), kept_.end(), comes_before);
    return std::move(kept_);
  }

 private:
  std::uint64_t keep_;
  std::vector<Found> kept_;  // a heap whose front comes last
};

// Where a walk from the largest id down stopped.
enum class Stop {
  End,       // every id is walked
  Pending,   // not walked yet
  Full,      // the matches are complete for the ids walked
  GiveWay,   // the index names too many candidates: the scan walks on
  Common,    // a walk from the smallest id up met more matches than a walk from the top needs
  Unplaced,  // a created_at of another storage class: only SQLite's own ORDER BY places it
};
struct Walk {
  Stop stop = Stop::End;
  std::int64_t below = std::numeric_limits<std::int64_t>::max();  // the ids not walked
};

Result<sqlite::CachedStatement> bound_walk(HistoryDb& h, std::string_view sql, std::span<const sqlite::Arg> args) {
  auto stmt = VX_TRY_AS(h.conn.cached(sql), HistoryError::from_db);
  VX_TRY_AS(stmt->bind_all(args), HistoryError::from_db);
  return stmt;
}

// The index's candidates with an id below `below`, largest first.
Result<Walk> walk_index(HistoryDb& h, const std::string& pattern, const IndexPlan& plan, std::int64_t below,
                        const SearchTuning& tuning, FirstMatches& found) {
  const sqlite::Arg args[] = {pattern, plan.match, below, plan.offsets};
  auto stmt = VX_TRY(bound_walk(h, kIndexWalkSql, args));
  Walk w{Stop::End, below};
  std::int64_t top = 0, candidates = 0;
  for (;;) {
    if (!VX_TRY_AS(stmt->step(), HistoryError::from_db)) return Walk{Stop::End, w.below};
    const sqlite::Row row = stmt->row();
    auto f = VX_TRY_AS(read_found(row), HistoryError::from_db);
    if (!f) return Walk{Stop::Unplaced, w.below};
    if (candidates++ == 0) top = f->id;
    w.below = f->id;
    if (VX_TRY_AS(row.get<std::optional<std::int64_t>>(2), HistoryError::from_db).value_or(0) != 0) {
      found.add(std::move(*f));
      if (found.full()) return Walk{Stop::Full, w.below};
    }
    if (candidates >= tuning.min_candidates &&
        static_cast<double>(candidates) > tuning.candidate_share * static_cast<double>(top - w.below + 1))
      return Walk{Stop::GiveWay, w.below};
  }
}

// Every candidate below `below`, from the smallest id up, for a text that the newest rows do not
// hold and so is likely rare: all its candidates are read in any case. It gives up (Common) once
// it has met twice the matches a page needs, or as many candidates as make the index give way:
// the walk from the top then stops far sooner.
Result<Stop> walk_index_up(HistoryDb& h, const std::string& pattern, const IndexPlan& plan, std::int64_t below,
                           std::uint64_t keep, const SearchTuning& tuning, FirstMatches& found) {
  const sqlite::Arg args[] = {pattern, plan.match, below, plan.offsets};
  auto stmt = VX_TRY(bound_walk(h, kIndexWalkUpSql, args));
  std::int64_t bottom = 0, candidates = 0;
  std::uint64_t matches = 0;
  for (;;) {
    if (!VX_TRY_AS(stmt->step(), HistoryError::from_db)) return Stop::End;
    const sqlite::Row row = stmt->row();
    auto f = VX_TRY_AS(read_found(row), HistoryError::from_db);
    if (!f) return Stop::Unplaced;
    if (candidates++ == 0) bottom = f->id;
    const std::int64_t id = f->id;
    if (VX_TRY_AS(row.get<std::optional<std::int64_t>>(2), HistoryError::from_db).value_or(0) != 0) {
      found.add(std::move(*f));
      if (++matches >= 2 * keep) return Stop::Common;
    }
    if (candidates >= tuning.min_candidates &&
        static_cast<double>(candidates) > tuning.candidate_share * static_cast<double>(id - bottom + 1))
      return Stop::Common;
  }
}

// The matching rows with an id below `below`, largest first.
Result<Walk> walk_scan(HistoryDb& h, const std::string& pattern, std::int64_t below, FirstMatches& found) {
  const sqlite::Arg args[] = {pattern, below};
  auto stmt = VX_TRY(bound_walk(h, kScanWalkSql, args));
  for (;;) {
    if (!VX_TRY_AS(stmt->step(), HistoryError::from_db)) return Walk{Stop::End, below};
    auto f = VX_TRY_AS(read_found(stmt->row()), HistoryError::from_db);
    if (!f) return Walk{Stop::Unplaced, below};
    below = f->id;
    found.add(std::move(*f));
    if (found.full()) return Walk{Stop::Full, below};
  }
}

// Adds the matching rows with an id below `below` that come before the last kept match: rows
// stored out of created_at order. In a history stored in order there are none, and the created_at
// index tells so after reading the entries newer than that match.
Result<Stop> add_newer(HistoryDb& h, const std::string& pattern, std::int64_t below, std::uint64_t keep,
                       FirstMatches& found) {
  const Found last = found.last();
  const sqlite::Arg created = last.blob ? sqlite::Arg(sqlite::as_blob(last.created)) : sqlite::Arg(last.created);
  const std::int64_t most = static_cast<std::int64_t>(std::min<std::uint64_t>(keep, std::numeric_limits<std::int64_t>::max()));
  const sqlite::Arg args[] = {pattern, created, below, most};
  bool placed = true;
  VX_TRY_AS(sqlite::query_all(h.conn, kNewerSql, args, [&](const sqlite::Row& row) -> sqlite::Status {
              auto f = VX_TRY(read_found(row));
              if (!f) placed = false;
              else found.add(std::move(*f));
              return {};
            }),
            HistoryError::from_db);
  return placed ? Stop::Full : Stop::Unplaced;
}

sqlite::Arg created_arg(const Found& f) {
  return f.blob ? sqlite::Arg(sqlite::as_blob(f.created)) : sqlite::Arg(f.created);
}

// Adds to `matches`, in the history's order, the matching rows among the `rows` newest below
// `below` (below every row when none), until there are `keep` of them.
struct Recent {
  Stop stop = Stop::Pending;  // Full, End (no row below is left), Unplaced, or Pending
  std::optional<Found> from;  // every row from this created_at on is walked
};
Result<Recent> walk_recent(HistoryDb& h, const std::string& pattern, std::int64_t rows,
                           const std::optional<Found>& below, std::uint64_t keep, std::vector<HistoryEntry>& matches) {
  std::optional<Found> from;
  {
    std::optional<sqlite::Arg> bound;
    if (below) bound = created_arg(*below);
    const sqlite::Arg nth[] = {rows - 1, bound ? *bound : sqlite::Arg(nullptr)};
    const std::span<const sqlite::Arg> args(nth, below ? 2 : 1);
    auto stamp = VX_TRY_AS(sqlite::query_one(h.conn, below ? kNthNewestBelowSql : kNthNewestSql, args, read_found),
                           HistoryError::from_db);
    if (stamp && !*stamp) return Recent{Stop::Unplaced, std::nullopt};
    if (stamp) from = std::move(**stamp);
  }
  std::string sql(kColumns);
  sql += kRecentWhere[(from ? 1 : 0) + (below ? 2 : 0)];
  sql += kRecentMatches;
  const std::int64_t most = static_cast<std::int64_t>(
      std::min<std::uint64_t>(keep - matches.size(), std::numeric_limits<std::int64_t>::max()));
  std::vector<sqlite::Arg> args = {pattern, most};
  if (from) args.push_back(created_arg(*from));
  if (below) args.push_back(created_arg(*below));
  bool placed = true;
  VX_TRY_AS(sqlite::query_all(h.conn, sql, args, [&](const sqlite::Row& row) -> sqlite::Status {
              if (row.type(1) != sqlite::ColumnType::Text && row.type(1) != sqlite::ColumnType::Blob) {
                placed = false;
              } else if (matches.size() < keep) {
                matches.push_back(VX_TRY(entry_from_row(row)));
              }
              return {};
            }),
            HistoryError::from_db);
  if (!placed) return Recent{Stop::Unplaced, std::nullopt};
  if (matches.size() >= keep) return Recent{Stop::Full, std::move(from)};
  return Recent{from ? Stop::Pending : Stop::End, std::move(from)};
}


// Every spelling of `text` that LIKE takes for it: each ASCII letter in both cases.
std::vector<std::string> ascii_case_variants(std::string_view text) {
  std::vector<std::string> out{std::string()};
  for (char c : text) {
    const char lower = core::ascii::lower(c);
    const bool letter = lower >= 'a' && lower <= 'z';
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (letter) {
        out.push_back(out[i] + static_cast<char>(lower - 'a' + 'A'));
        out[i].push_back(lower);
      } else {
        out[i].push_back(c);
      }
    }
  }
  return out;
}

// The text with its last byte raised by one: every text that starts with `text` sorts below it
// (UTF-8 has no byte 0xFF to raise).
std::string past_prefix(std::string text) {
  text.back() = static_cast<char>(static_cast<unsigned char>(text.back()) + 1);
  return text;
}

// The candidates of a search of one or two characters, largest id first, or none when the index
// cannot name them (a character the index may fold into another, or too many rows named). A row
// holds the search at a place three or more characters before the end of a text exactly when the
// index has a term that starts with the search, folded as the index folds; any nearer place lies in
// the text's last two characters, which the tail indexes hold as stored.
Result<std::optional<std::vector<std::int64_t>>> short_candidates(HistoryDb& h, std::string_view search) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  std::string folded;
  for (std::size_t at = 0; at < search.size();) {
    const text::Utf8Char c = text::decode_at(search, at);
    if (c.cp >= 0x80 && !text::folds_to_itself(c.cp)) return Ids();
    folded += c.cp < 0x80 ? std::string(1, core::ascii::lower(search[at])) : std::string(search.substr(at, c.len));
    at += c.len;
  }
  VX_TRY_AS(h.conn.exec(kTermsTable), HistoryError::from_db);
  std::string match;
  std::int64_t named = 0;
  const std::string past_folded = past_prefix(folded);
  const sqlite::Arg range[] = {folded, past_folded};
  VX_TRY_AS(sqlite::query_all(h.conn, kTermsFrom, range, [&](const sqlite::Row& r) -> sqlite::Status {
              if (!match.empty()) match += " OR ";
              match += fts_string(VX_TRY(r.get<std::string>(0)));
              named += VX_TRY(r.get<std::int64_t>(1));
              return {};
            }),
            HistoryError::from_db);
  if (named > 0) {
    // The span of ids stands for the number of rows: both ends are one look-up each.
    const auto span = VX_TRY_AS(sqlite::query_one(h.conn, kIdRangeSql, sqlite::Args{},
                                                  [](const sqlite::Row& r) -> sqlite::Result<std::int64_t> {
                                                    const auto first = VX_TRY(r.get<std::optional<std::int64_t>>(0));
                                                    const auto last = VX_TRY(r.get<std::optional<std::int64_t>>(1));
                                                    return last.value_or(0) - first.value_or(0) + 1;
                                                  }),
                                HistoryError::from_db);
    if (static_cast<double>(named) > kShortCandidateShare * static_cast<double>(span.value_or(0))) return Ids();
  }

  std::vector<std::int64_t> ids;
  auto add = [&](const sqlite::Row& r) -> sqlite::Status {
    ids.push_back(VX_TRY(r.get<std::int64_t>(0)));
    return {};
  };
  if (!match.empty()) {
    const sqlite::Arg args[] = {match};
    VX_TRY_AS(sqlite::query_all(h.conn, kRowsOfTerms, args, add), HistoryError::from_db);
  }
  const bool one = text::char_count(search) == 1;
  for (const std::string& v : ascii_case_variants(search)) {
    const std::string past = past_prefix(v);
    const sqlite::Arg args[] = {v, past};
    VX_TRY_AS(sqlite::query_all(h.conn, one ? kRowsEndingInOne : kRowsEndingInTwo,
                                std::span<const sqlite::Arg>(args, one ? 2 : 1), add),
              HistoryError::from_db);
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return Ids(std::move(ids));
}

// The candidates with an id below `below`, largest first, each read by its id.
Result<Walk> walk_candidates(HistoryDb& h, const std::string& pattern, std::span<const std::int64_t> ids,
                             std::int64_t below, FirstMatches& found) {
  Walk w{Stop::End, below};
  for (const std::int64_t id : ids) {
    if (id >= w.below) continue;
    const sqlite::Arg args[] = {pattern, id};
    auto stmt = VX_TRY(bound_walk(h, kCandidateSql, args));
    if (!VX_TRY_AS(stmt->step(), HistoryError::from_db)) continue;
    const sqlite::Row row = stmt->row();
    auto f = VX_TRY_AS(read_found(row), HistoryError::from_db);
    if (!f) return Walk{Stop::Unplaced, w.below};
    w.below = id;
    if (VX_TRY_AS(row.get<std::optional<std::int64_t>>(2), HistoryError::from_db).value_or(0) == 0) continue;
    found.add(std::move(*f));
    if (found.full()) return Walk{Stop::Full, w.below};
  }
  return Walk{Stop::End, w.below};
}

}  // namespace

bool indexable_search(std::string_view search) {
  if (search.find('\0') != std::string_view::npos || !text::is_valid_utf8(search)) return false;
  std::size_t chars = 0;
  for (char c : search)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars >= 3;
}

bool short_searchable(std::string_view search) {
  if (search.empty() || search.find('\0') != std::string_view::npos || !text::is_valid_utf8(search)) return false;
  return text::char_count(search) <= 2;
}

namespace {

struct NewestWalk {
  Stop stop = Stop::Pending;
  bool matched = true;
};

// The newest rows first, in the history's order: a text in many of them fills the page there,
// before any trigram is counted or the table walked. When they hold some matches, the rows
// expected to hold the rest follow, as long as they are few.
Result<NewestWalk> walk_newest(HistoryDb& h, const std::string& pattern, std::uint64_t keep, const SearchTuning& tuning,
                               std::vector<HistoryEntry>& recent_rows) {
  NewestWalk newest;
  constexpr auto kFirstMost = static_cast<std::uint64_t>(kScanFirstMost);
  const auto first = static_cast<std::int64_t>(std::min(std::min(keep, kFirstMost) * tuning.scan_first, kFirstMost));
  if (first <= 0) return newest;
  Recent r = VX_TRY(walk_recent(h, pattern, first, std::nullopt, keep, recent_rows));
  const std::uint64_t matched = recent_rows.size();
  if (r.stop == Stop::Pending && matched > 0) {
    const double more = 2.0 * static_cast<double>(keep - matched) * static_cast<double>(first) /
                        static_cast<double>(matched);
    if (more <= static_cast<double>(kScanOnMost))
      r = VX_TRY(walk_recent(h, pattern, std::max<std::int64_t>(1, static_cast<std::int64_t>(more)), r.from,
                             keep, recent_rows));
  }
  newest.stop = r.stop;
  newest.matched = matched > 0;
  return newest;
}

// The walk over the trigram index; none when some trigram of the search is in no row.
Result<std::optional<Walk>> walk_by_index(HistoryDb& h, std::string_view search, const std::string& pattern, std::uint64_t keep,
                                          const SearchTuning& tuning, bool recent_matched, FirstMatches& found) {
  Walk w;
  IndexPlan plan = VX_TRY(index_plan(h, search, tuning.few_candidates));
  if (plan.none) return std::optional<Walk>();
  if (!tuning.exact_distances) plan.offsets.clear();
  w.stop = Stop::Pending;
  if (!recent_matched) {
    const Stop up = VX_TRY(walk_index_up(h, pattern, plan, w.below, keep, tuning, found));
    if (up == Stop::Common) found = FirstMatches(keep);
    else w.stop = up;
  }
  if (w.stop == Stop::Pending) w = VX_TRY(walk_index(h, pattern, plan, w.below, tuning, found));
  if (w.stop == Stop::GiveWay) w = VX_TRY(walk_scan(h, pattern, w.below, found));
  return std::optional<Walk>(w);
}

// The walks by id, which meet the newest rows again; none when no row can match.
Result<std::optional<Walk>> walk_by_id(HistoryDb& h, std::string_view search, const std::string& pattern, std::uint64_t keep,
                                       const SearchTuning& tuning, const NewestWalk& newest, FirstMatches& found) {
  Walk w;
  if (newest.stop == Stop::Unplaced) {
    w.stop = newest.stop;
  } else if (tuning.use_index && indexable_search(search)) {
    return walk_by_index(h, search, pattern, keep, tuning, newest.matched, found);
  } else {
    std::optional<std::vector<std::int64_t>> ids;
    if (tuning.use_index && short_searchable(search)) ids = VX_TRY(short_candidates(h, search));
    if (ids && ids->empty()) return std::optional<Walk>();
    if (ids) w = VX_TRY(walk_candidates(h, pattern, *ids, w.below, found));
    else w = VX_TRY(walk_scan(h, pattern, w.below, found));
  }
  return std::optional<Walk>(w);
}

// The page of the matches found, read by id in their order.
Result<std::vector<HistoryEntry>> page_of(HistoryDb& h, FirstMatches found, std::uint32_t offset) {
  const std::vector<Found> ordered = std::move(found).in_order();
  if (ordered.size() <= offset) return std::vector<HistoryEntry>{};
  std::string ids = "[";
  for (std::size_t i = offset; i < ordered.size(); ++i) {
    if (i > offset) ids += ',';
    ids += std::to_string(ordered[i].id);
  }
  ids += ']';
  std::string sql(kColumns);
  sql += kPageWhere;
  const sqlite::Arg args[] = {ids};
  return query_entries(h, sql, args);
}

}  // namespace

Result<std::vector<HistoryEntry>> search_rows(HistoryDb& h, std::string_view search, std::uint32_t limit,
                                              std::uint32_t offset, const SearchTuning& tuning) {
  if (limit == 0) return std::vector<HistoryEntry>{};
  const std::string pattern = "%" + like_literal(search) + "%";
  const std::uint64_t keep = static_cast<std::uint64_t>(offset) + limit;
  FirstMatches found(keep);

  std::vector<HistoryEntry> recent_rows;
  const NewestWalk newest = VX_TRY(walk_newest(h, pattern, keep, tuning, recent_rows));
  if (newest.stop == Stop::Full || newest.stop == Stop::End) {
    if (recent_rows.size() <= offset) return std::vector<HistoryEntry>{};
    recent_rows.erase(recent_rows.begin(), recent_rows.begin() + offset);
    return recent_rows;
  }

  auto walked = VX_TRY(walk_by_id(h, search, pattern, keep, tuning, newest, found));
  if (!walked) return std::vector<HistoryEntry>{};
  Walk w = *walked;
  if (w.stop == Stop::Full) w.stop = VX_TRY(add_newer(h, pattern, w.below, keep, found));
  if (w.stop == Stop::Unplaced) {
    std::string sql(kColumns);
    sql += kScanWhere;
    const sqlite::Arg args[] = {pattern, limit, offset};
    return query_entries(h, sql, args);
  }
  return page_of(h, std::move(found), offset);
}

}  // namespace vorbellix::history

namespace vorbellix::history::db {

namespace {

// How many of the named tables, triggers and indexes the file holds.
Result<std::size_t> present_of(sqlite::Connection& conn, std::span<const std::string_view> names) {
  std::size_t present = 0;
  for (std::string_view name : names) {
    auto found = VX_TRY_AS(sqlite::query_one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", {name},
                                   [](const sqlite::Row& r) { return r.get<std::int64_t>(0); }), HistoryError::from_db);
    if (found.value_or(0) > 0) ++present;
  }
  return present;
}

}  // namespace

Result<void> ensure_search_index(sqlite::Connection& conn) {
  // The connection's own, made at every open: the searches' index walks ask it.
  VX_TRY_AS(sqlite::add_phrases_at_function(conn), HistoryError::from_db);
  // A phrase's walk reads the row lists of three trigrams, then its candidates' rows and the page:
  // at 100,000 dictations more than SQLite's default 2 MiB of pages, so each search read part of
  // them from the file again. 8 MiB holds them with room to spare.
  VX_TRY_AS(conn.exec(kPageCacheSql), HistoryError::from_db);
  const std::size_t present = VX_TRY(present_of(conn, kIndexParts));
  const std::size_t tails = VX_TRY(present_of(conn, kTailIndexes));
  const bool index_whole = present == std::size(kIndexParts);
  const bool tails_whole = tails == std::size(kTailIndexes);
  if (index_whole && tails_whole) return {};
  auto tx = VX_TRY_AS(sqlite::Transaction::begin(conn), HistoryError::from_db);
  if (!index_whole) {
    // A file with only some of the parts (made by hand, or by a build that differs) starts over.
    VX_TRY_AS(conn.exec(kDropIndexScript), HistoryError::from_db);
    VX_TRY_AS(conn.exec(kIndexScript), HistoryError::from_db);
  }
  if (!tails_whole) VX_TRY_AS(conn.exec(kTailIndexScript), HistoryError::from_db);
  VX_TRY_AS(tx.commit(), HistoryError::from_db);
  return {};
}

}  // namespace vorbellix::history::db

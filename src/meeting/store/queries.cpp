/*
 * Builds the SQL for reading meetings and what belongs to them, runs it on the caller's
 * connection, and has the row readers turn each row into a value. Those readers go by column
 * position, so each SELECT list here and its reader must change together. Search cuts the query
 * into quoted words, ranks the matches by rowid, and then fetches one hit at a time until the page
 * is full; a query without usable words goes to a title search instead. Database errors are turned
 * into the store's own error on the way out.
 */
#include "meeting/store/queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/try.hpp"
#include "db/query.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::store {

namespace {

// The columns stand in the order segment_from_row reads them. Lines that start at the same
// millisecond fall back to their id, so repeated reads give the same order.
constexpr std::string_view kSegmentsOfMeeting =
    "SELECT id, meeting_id, source, speaker, start_ms, end_ms, text, original_text FROM segments "
    "WHERE meeting_id = ?1 ORDER BY start_ms, id";
constexpr std::string_view kTodosOfMeeting =
    "SELECT id, meeting_id, title, owner, done FROM todos WHERE meeting_id = ?1 ORDER BY sort, id";
// Works only inside a statement that names its meetings table `m`. A meeting without a project
// gives null here and still keeps its row, which an inner join would drop.
constexpr std::string_view kProjectName = "(SELECT p.name FROM projects p WHERE p.id = m.project_id)";

const std::string& meeting_by_id_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM meetings WHERE id = ?1", MEETING_COLUMNS);
  return sql;
}

// Its six columns match those of full_text_hit_sql, so search_hit_from_row reads both; the first
// 160 characters of the summary stand in for a snippet, or an empty text when there is no summary.
// A null ?3 switches the project filter off.
const std::string& title_search_sql() {
  static const std::string sql = fmt::format(
      "SELECT id, title, started_at, COALESCE(substr(summary, 1, 160), ''), project_id, {} "
      "FROM meetings m WHERE title LIKE ?1 AND (?3 IS NULL OR project_id = ?3) "
      "ORDER BY started_at DESC LIMIT ?2",
      kProjectName);
  return sql;
}

template <class T, class Read>
db::Result<std::vector<T>> collect_rows(db::Connection& conn, std::string_view sql, std::span<const db::Arg> args,
                                        Read read) {
  std::vector<T> out;
  VX_TRY(db::query_all(conn, sql, args, [&](const db::Row& row) -> db::Status {
    out.push_back(VX_TRY(read(row)));
    return {};
  }));
  return out;
}

// Compares whole code points rather than bytes, since the angle and curly quotes in the list take
// several bytes each in UTF-8.
bool cuts_search_words(char32_t c) {
  if (text::is_white_space(c)) return true;
  for (const char32_t p : text::to_u32(FTS_PUNCTUATION))
    if (p == c) return true;
  return false;
}

}  // namespace

// The meeting columns come first, then four counts and the project name, as list_item_from_row
// expects. Words are counted as spaces plus one for each line: "so we go" has length 8, 6 without
// spaces, and gives 8 - 6 + 1 = 3. SUM over no lines is null, which COALESCE turns into 0.
const std::string& meeting_list_sql() {
  static const std::string sql = fmt::format(
      "SELECT {}, "
      "(SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), 0) FROM segments s "
      "WHERE s.meeting_id = m.id), "
      "(SELECT COUNT(*) FROM todos t WHERE t.meeting_id = m.id), "
      "(SELECT COUNT(*) FROM todos t WHERE t.meeting_id = m.id AND t.done), "
      // A mark ("Vorbellix", its text starting with the flag) is the user's note, not a voice.
      "(SELECT COUNT(DISTINCT speaker) FROM segments s WHERE s.meeting_id = m.id "
      "AND NOT (s.speaker = 'Vorbellix' AND substr(s.text, 1, 1) = '\u2691')), "
      "{} "
      "FROM meetings m WHERE started_at >= ?1 AND started_at < ?2 AND (?3 IS NULL OR project_id = ?3) "
      "ORDER BY started_at DESC LIMIT ?4",
      MEETING_COLUMNS, kProjectName);
  return sql;
}

// The ranking reads the index alone: its counts and sizes, never a row's text (a meeting's id is
// read with its row, so only a project filter reads it, through the project's ids). A snippet
// reads and tokenizes a row's whole text and grows with the square of the query's hits in it, and
// the join finds the meeting: both are done for the page only, each hit found again by its rowid
// under the same match. The ranked rowids are read in order until the page is full, so an index
// row whose meeting is gone is passed over as the join would.
const std::string& full_text_sql() {
  // bm25 gives better matches lower numbers, so plain ascending order puts the best first. The
  // weights follow the index's columns in order, and the leading 0.0 keeps the first one out of
  // the score.
  static const std::string sql =
      "SELECT f.rowid FROM meeting_fts f WHERE meeting_fts MATCH ?1 "
      "AND (?2 IS NULL OR f.meeting_id IN (SELECT id FROM meetings WHERE project_id = ?2)) "
      "ORDER BY bm25(meeting_fts, 0.0, 8.0, 3.0, 2.0, 1.0)";
  return sql;
}

// The match is repeated although the rowid already picks the row, because snippet needs it to know
// what to show. Column -1 lets the index choose the column, the empty markers leave hits unmarked,
// and 24 caps the snippet's tokens.
const std::string& full_text_hit_sql() {
  static const std::string sql = fmt::format(
      "SELECT f.meeting_id, m.title, m.started_at, snippet(meeting_fts, -1, '', '', '\u2026', 24), m.project_id, {} "
      "FROM meeting_fts f JOIN meetings m ON m.id = f.meeting_id "
      "WHERE meeting_fts MATCH ?1 AND f.rowid = ?2",
      kProjectName);
  return sql;
}

// An id without a row is not a database error: query_one gives an empty optional, which becomes
// MeetingNotFound carrying the id.
Result<Meeting> read_meeting(MeetingDb& db, std::string_view id) {
  auto m = VX_TRY_AS(db::query_one(db.conn, meeting_by_id_sql(), {id}, meeting_from_row), MeetingStoreError::database);
  if (!m) return std::unexpected(MeetingStoreError{MeetingStoreError::Kind::MeetingNotFound, std::string(id)});
  return std::move(*m);
}

Result<Project> read_project(MeetingDb& db, std::string_view id) {
  auto p = VX_TRY_AS(db::query_one(db.conn,
                                   "SELECT id, name, description, archived_at, created_at, updated_at FROM projects "
                                   "WHERE id = ?1",
                                   {id}, project_from_row),
                     MeetingStoreError::database);
  if (!p) return std::unexpected(MeetingStoreError{MeetingStoreError::Kind::ProjectNotFound, std::string(id)});
  return std::move(*p);
}

db::Result<std::vector<Segment>> segments_from_rows(db::Statement& stmt) {
  std::vector<Segment> out;
  VX_TRY(stmt.each_row([&](const db::Row& row) -> db::Status {
    out.push_back(VX_TRY(segment_from_row(row)));
    return {};
  }));
  return out;
}

db::Result<std::optional<Todo>> todo_rows_next(db::Statement& stmt) {
  if (!VX_TRY(stmt.step())) return std::optional<Todo>();
  return std::optional<Todo>(VX_TRY(todo_from_row(stmt.row())));
}

db::Result<std::vector<Todo>> todos_from_rows(db::Statement& stmt) {
  std::vector<Todo> out;
  for (;;) {
    auto next = VX_TRY(todo_rows_next(stmt));
    if (!next) return out;
    out.push_back(std::move(*next));
  }
}

Result<std::vector<Segment>> read_segments(MeetingDb& db, std::string_view meeting_id) {
  auto stmt = VX_TRY_AS(db.conn.cached(kSegmentsOfMeeting), MeetingStoreError::database);
  VX_TRY_AS(stmt->bind_all({meeting_id}), MeetingStoreError::database);
  return VX_TRY_AS(segments_from_rows(*stmt), MeetingStoreError::database);
}

Result<std::vector<Todo>> read_todos(MeetingDb& db, std::string_view meeting_id) {
  auto stmt = VX_TRY_AS(db.conn.cached(kTodosOfMeeting), MeetingStoreError::database);
  VX_TRY_AS(stmt->bind_all({meeting_id}), MeetingStoreError::database);
  return VX_TRY_AS(todos_from_rows(*stmt), MeetingStoreError::database);
}

// The meeting is read first, so an unknown id fails as MeetingNotFound instead of giving an empty
// detail. Failing to read the lines or action items fails the whole call, unlike the project.
Result<MeetingDetail> read_meeting_detail(MeetingDb& db, std::string_view id) {
  MeetingDetail detail;
  detail.meeting = VX_TRY(read_meeting(db, id));
  if (detail.meeting.project_id) {
    if (auto p = read_project(db, *detail.meeting.project_id)) detail.project = std::move(*p);
  }
  detail.segments = VX_TRY(read_segments(db, id));
  detail.todos = VX_TRY(read_todos(db, id));
  return detail;
}

Result<std::vector<MeetingListItem>> query_meetings(MeetingDb& db, std::optional<std::int64_t> since,
                                                    std::optional<std::int64_t> until,
                                                    std::optional<std::string_view> project_id, std::uint32_t limit) {
  // A missing bound becomes the smallest or largest 64-bit value, so one statement serves every
  // window. With 1000 and 2000 given, a meeting starting at 1000 is listed and one starting at
  // 2000 is not.
  const db::Arg args[] = {since.value_or(std::numeric_limits<std::int64_t>::min()),
                          until.value_or(std::numeric_limits<std::int64_t>::max()), project_id,
                          static_cast<std::int64_t>(limit)};
  return VX_TRY_AS(collect_rows<MeetingListItem>(db.conn, meeting_list_sql(), args, list_item_from_row),
                   MeetingStoreError::database);
}

// Quoting a piece makes the index take it as a phrase, so a hyphen or a word such as NOT is not
// read as query syntax. "to re-plan, budget" gives "re-plan" and "budget", each in quotes: "to"
// has only two characters. Length is counted in code points, not bytes.
std::vector<std::string> fts_terms(std::string_view query) {
  std::vector<std::string> terms;
  const std::u32string chars = text::to_u32(query);
  std::u32string piece;
  auto finish = [&] {
    if (piece.size() >= 3) {
      std::string word = "\"";
      for (const char32_t c : piece)
        if (c != U'"') text::append_utf8(word, c);
      word += '"';
      terms.push_back(std::move(word));
    }
    piece.clear();
  };
  for (const char32_t c : chars) {
    if (cuts_search_words(c)) finish();
    else piece.push_back(c);
  }
  // The last piece has no separator after it, so it has to be closed here or the final word would
  // be lost.
  finish();
  return terms;
}

Result<std::vector<SearchHit>> search(MeetingDb& db, std::string_view query, std::uint32_t limit,
                                      std::optional<std::string_view> project_id) {
  const auto refused = [](std::string text) {
    return std::unexpected(MeetingStoreError{MeetingStoreError::Kind::Search, std::move(text)});
  };
  if (text::char_count(query) > kSearchMaxChars)
    return refused(fmt::format("the search is too long: use at most {} characters", kSearchMaxChars));
  // A word said twice selects the same meetings as once; the index would still walk, rank and
  // snippet it once per repeat, so each word goes into the match once.
  std::vector<std::string> words;
  // Repeats are dropped before the words are counted, so one word said twenty times passes the
  // bound of 16. The comparison is exact: "Plan" and "plan" count as two.
  for (auto& term : fts_terms(query))
    if (std::find(words.begin(), words.end(), term) == words.end()) words.push_back(std::move(term));
  if (words.size() > kSearchMaxWords)
    return refused(fmt::format("the search has too many words: use at most {} different words", kSearchMaxWords));
  if (words.empty()) {
    // Reached when each piece was too short, as with "Q3", or when there was none. A blank query
    // becomes "%%", which matches any title, so it lists the newest meetings up to the limit.
    const std::string like = fmt::format("%{}%", text::trim(query));
    const db::Arg args[] = {like, static_cast<std::int64_t>(limit), project_id};
    return VX_TRY_AS(collect_rows<SearchHit>(db.conn, title_search_sql(), args, search_hit_from_row),
                     MeetingStoreError::database);
  }
  // The words are joined so that a meeting must hold each of them: budget and plan become "budget"
  // AND "plan".
  std::string pattern;
  for (const auto& word : words) {
    if (!pattern.empty()) pattern += " AND ";
    pattern += word;
  }
  std::vector<SearchHit> hits;
  if (limit == 0) return hits;
  auto ranked = VX_TRY_AS(db.conn.cached(full_text_sql()), MeetingStoreError::database);
  VX_TRY_AS(ranked->bind_all({pattern, project_id}), MeetingStoreError::database);
  // The size is tested before the step, so a full page reads no further row. With a limit of 2 and
  // ranked rowids 7, 3, 9, where the meeting of 3 is gone, 7 is kept, 3 gives no hit, and 9 ends
  // the loop.
  while (hits.size() < limit && VX_TRY_AS(ranked->step(), MeetingStoreError::database)) {
    const auto rowid = VX_TRY_AS(ranked->row().get<std::int64_t>(0), MeetingStoreError::database);
    auto hit = VX_TRY_AS(db::query_one(db.conn, full_text_hit_sql(), {pattern, rowid}, search_hit_from_row),
                         MeetingStoreError::database);
    if (hit) hits.push_back(std::move(*hit));
  }
  return hits;
}

Result<Segment> insert_segment(MeetingDb& db, std::string_view meeting_id, const NewSegment& line,
                               std::optional<std::string_view> language) {
  VX_TRY_AS(db::execute(db.conn,
                        "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text, language) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        {meeting_id, segment_source_text(line.source), line.speaker, line.start_ms, line.end_ms,
                         line.text, language}),
            MeetingStoreError::database);
  // The rowid is taken right after the insert, before another insert on this connection could
  // replace it. The line is built from the input, not read back, and does not carry the language.
  Segment s{db.conn.last_insert_rowid(), std::string(meeting_id), line.source, line.speaker, line.start_ms,
            line.end_ms, line.text, std::nullopt};
  if (db.sync) queue_meeting_change(db, meeting_id);
  return s;
}

// An event that is tied to no project gives an empty optional, not an error.
Result<std::optional<std::string>> project_for_event(MeetingDb& db, bool series, std::string_view key) {
  const std::string_view kind = series ? "series" : "occurrence";
  auto id = VX_TRY_AS(db::query_one(db.conn, "SELECT project_id FROM project_events WHERE kind = ?1 AND key = ?2",
                                    {kind, key}, [](const db::Row& row) { return row.get<std::string>(0); }),
                      MeetingStoreError::database);
  return id;
}

}  // namespace vorbellix::meeting::store

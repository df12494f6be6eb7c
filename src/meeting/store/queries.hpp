#pragma once
// The read side of the meeting store and its one generic write: meetings, projects, transcripts and
// action items by id, a meeting in full, the meeting list with its counts, the full-text search with
// its title fall-back, and the insert of a transcript line. Each runs on a database its caller has
// locked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/store/rows.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::meeting::store {

// What separates search words besides white space: , . ; : ! ? " ' ( ) [ ] { } « » “ ”
inline constexpr std::string_view FTS_PUNCTUATION = ",.;:!?\"'()[]{}\u00AB\u00BB\u201C\u201D";

struct NewSegment {
  std::string speaker;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  SegmentSource source = SegmentSource::Mic;
};

[[nodiscard]] Result<Meeting> read_meeting(MeetingDb& db, std::string_view id);
[[nodiscard]] Result<Project> read_project(MeetingDb& db, std::string_view id);
// By start, then id.
[[nodiscard]] Result<std::vector<Segment>> read_segments(MeetingDb& db, std::string_view meeting_id);
// By sort, then id.
[[nodiscard]] Result<std::vector<Todo>> read_todos(MeetingDb& db, std::string_view meeting_id);
// A project that cannot be read leaves the detail without one.
[[nodiscard]] Result<MeetingDetail> read_meeting_detail(MeetingDb& db, std::string_view id);

// The rows of a stepped statement, read to its end; the first row that does not read fails it.
[[nodiscard]] db::Result<std::vector<Segment>> segments_from_rows(db::Statement& stmt);
[[nodiscard]] db::Result<std::vector<Todo>> todos_from_rows(db::Statement& stmt);
// The next action item of the statement, none at its end.
[[nodiscard]] db::Result<std::optional<Todo>> todo_rows_next(db::Statement& stmt);

// Newest start first, in the half-open window [since, until), only the project's when one is given.
[[nodiscard]] Result<std::vector<MeetingListItem>> query_meetings(MeetingDb& db, std::optional<std::int64_t> since,
                                                                  std::optional<std::int64_t> until,
                                                                  std::optional<std::string_view> project_id,
                                                                  std::uint32_t limit);

// The statements of the meeting list and of the full-text search (the ranked page of rowids, then
// one hit with its snippet by rowid), for their query plans.
const std::string& meeting_list_sql();
const std::string& full_text_sql();
const std::string& full_text_hit_sql();

// The search words of a query: the pieces between white space and FTS_PUNCTUATION that hold at
// least three characters, each as one quoted phrase, in order.
std::vector<std::string> fts_terms(std::string_view query);

// What one search may ask: its text in characters, and its different search words (repeats count
// once). A longer query or more words is refused with a sentence that names the bound.
inline constexpr std::size_t kSearchMaxChars = 1000;
inline constexpr std::size_t kSearchMaxWords = 16;

// Best match first by the full-text index (title weighs most, then notes, summary, transcript);
// a query without a search word looks for the trimmed text in titles instead, newest first.
// Only the hits returned are given a snippet, so the cost follows the limit, not the matches.
[[nodiscard]] Result<std::vector<SearchHit>> search(MeetingDb& db, std::string_view query, std::uint32_t limit,
                                                    std::optional<std::string_view> project_id);

// The stored line; the meeting goes to sync capture when it is attached. The search row is left
// as it was.
[[nodiscard]] Result<Segment> insert_segment(MeetingDb& db, std::string_view meeting_id, const NewSegment& line,
                                             std::optional<std::string_view> language);

// The project an occurrence (false) or a series (true) is tied to.
[[nodiscard]] Result<std::optional<std::string>> project_for_event(MeetingDb& db, bool series, std::string_view key);

}  // namespace vorbellix::meeting::store

#pragma once
// A meeting as an export document: a neutral list of blocks (title, headings, bullets, notes,
// summary, action items, transcript lines) made from the user's choices, rendered as Markdown,
// plain text or a Word document; subtitles are made straight from the transcript. The renderings
// are pure and the same blocks always give the same bytes; only the Word document can fail, when
// it would pass what a ZIP file holds.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/event.hpp"
#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/session_db.hpp"

namespace vorbellix::meeting::exchange {

struct ExportBlock {
  enum class Kind { Title, Heading, Bullet, Notes, Summary, TodoItem, Line };
  Kind kind = Kind::Line;
  std::string text;
  bool done = false;  // TodoItem only
  bool operator==(const ExportBlock&) const = default;
};

// Written as "md", "docx", "txt", "srt" in arguments and as the file extension.
enum class ExportFormat { Md, Docx, Txt, Srt };
// "everything", "summary", "transcript".
enum class ExportContent { Everything, Summary, Transcript };

std::string_view format_extension(ExportFormat format);

// One line of a summary as the plain-text and Word renderings read it.
struct MarkdownLine {
  bool bullet = false;
  std::uint8_t level = 0;  // 0: not a heading, else 1 to 6
  std::string text;
  bool operator==(const MarkdownLine&) const = default;
};

// A time from the meeting's start as MM:SS, or H:MM:SS from an hour on; negative counts as 0.
std::string export_time(std::int64_t ms);

// The meeting read under the database lock (held only for the read), its user's own lines under
// `own_name` (the running profile's name); the lock's or the store's error text.
[[nodiscard]] std::expected<store::MeetingDetail, std::string> load_export_meeting(store::MeetingDbCell& cell,
                                                                                   std::string_view id,
                                                                                   const std::optional<std::string>& own_name);

// The meeting's date is written in `zone`.
std::vector<ExportBlock> meeting_document(const store::MeetingDetail& meeting, std::string_view untitled,
                                          ExportContent content, bool timestamps, bool speakers,
                                          const core::TimeZone& zone);
std::string render_markdown(const std::vector<ExportBlock>& blocks);
std::string render_text(const std::vector<ExportBlock>& blocks);
std::string render_srt(const store::MeetingDetail& meeting, bool speakers);
// The file's bytes in the format; an error only for a Word document that cannot be packed.
[[nodiscard]] std::expected<std::string, std::string> render_export(const store::MeetingDetail& meeting, std::string_view untitled, ExportFormat format,
                          ExportContent content, bool timestamps, bool speakers, const core::TimeZone& zone);

// Split at line feeds (a carriage return before one dropped), headings and bullets recognised,
// emphasis removed.
std::vector<MarkdownLine> markdown_lines(std::string_view text);
// Every "**", then every "__", then every backtick removed.
std::string strip_emphasis(std::string_view text);
// The lines of a text as its paragraphs: split at line feeds, a carriage return before one dropped,
// a last line without a line feed kept; an empty text has none.
std::vector<std::string_view> split_text_lines(std::string_view text);

// The Word document (Office Open XML) of the blocks.
[[nodiscard]] std::expected<std::string, std::string> write_docx(const std::vector<ExportBlock>& blocks);
// One `w:p` with an optional style id and the hanging indent when `indent` is set.
std::string docx_paragraph(std::string_view style_id, bool indent, std::string_view text);
// The XML text escaping of the Word parts: & < > " escaped, tab, line feed and carriage return
// kept, other control characters and U+FFFE, U+FFFF dropped.
std::string docx_escape(std::string_view text);
// A ZIP archive of the entries, in order, stored uncompressed with fixed dates; refused when it
// would need ZIP64 (65,535 entries, 4 GiB).
[[nodiscard]] std::expected<std::string, std::string> write_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// The Markdown of a project on a database the caller holds: its name and description, its open
// action items, the lines of `upcoming` (the calendar events of the next 30 days, read before the
// lock was taken) tied to it, then every meeting filed in it, newest first. The project's name as
// stored, with the text; or the store's error text.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> project_markdown_text(
    store::MeetingDb& db, std::string_view project_id, std::string_view untitled,
    std::vector<calendar::CalendarEvent> upcoming, const core::TimeZone& zone, const std::optional<std::string>& own_name);
// The same with the lock taken here, after the calendars are read.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> render_project_markdown(
    store::MeetingDbCell& cell, std::vector<calendar::CalendarEvent> upcoming, std::string_view project_id,
    std::string_view untitled, const core::TimeZone& zone, const std::optional<std::string>& own_name);
// The project's name as stored, "/" and ":" turned into "-", then ".md".
std::string project_file_name(std::string_view name);

// The format and content arguments of the export commands; any other value is refused.
[[nodiscard]] core::json::De<ExportFormat> parse_export_format(const core::json::Json& value);
[[nodiscard]] core::json::De<ExportContent> invoke_arg_export_content(const core::json::Json& value);

// The suggested file name of a meeting export: the trimmed title (or the untitled text) with "/"
// and ":" turned into "-", then the extension.
std::string export_file_name(std::string_view title, std::string_view untitled, ExportFormat format);

}  // namespace vorbellix::meeting::exchange

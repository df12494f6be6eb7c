/*
 * Builds the export of one meeting and renders it. For Markdown, plain text and Word,
 * meeting_document first makes a list of blocks from the stored rows and the user's choices, and
 * one renderer then walks that list. Subtitles skip the blocks and come from the segments, because
 * cues need start and end times that a block does not carry. The line helpers at the end read a
 * summary's Markdown for the renderings that cannot show it as it is. Nothing is kept between
 * calls.
 */
#include "meeting/exchange/exchange.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "meeting/import/importer.hpp"
#include "meeting/lines/transcript_lines.hpp"
#include "meeting/notes/notes_writer.hpp"
#include "meeting/store/queries.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::exchange {

namespace {

using Kind = ExportBlock::Kind;

constexpr std::string_view kExportFlag = "\u2691";
// Segments under this speaker name are marks rather than speech: the transcript shows them in a
// form of their own, and the subtitles leave them out.
constexpr std::string_view kExportMarkSpeaker = "Vorbellix";

// Year 0000 to year 9999 in Unix milliseconds: what "%Y-%m-%d %H:%M" writes with four digits.
constexpr std::int64_t kFirstWritableMs = -62'167'219'200'000;
constexpr std::int64_t kLastWritableMs = 253'402'300'799'999;

std::string local_minute_text(std::int64_t unix_ms, const core::TimeZone& zone) {
  // The day (86,400,000 ms) kept free at each end leaves room for the zone's offset, which could
  // otherwise push the local time out of the four-digit years. Out of range gives an empty text,
  // and the "Date: " bullet is still written.
  if (unix_ms < kFirstWritableMs + 86'400'000 || unix_ms > kLastWritableMs - 86'400'000) return {};
  const std::chrono::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds{unix_ms}};
  // Rounds down rather than towards zero, so 1 ms before the epoch falls in minute 23:59 of the
  // day before and not in 00:00.
  const auto local = zone.to_local(std::chrono::floor<std::chrono::minutes>(t));
  return date::format("%Y-%m-%d %H:%M", local);
}

// Whole minutes, rounded down but never below 1: 30,000 ms gives 1 and 150,000 ms gives 2. A
// difference that overflows is pinned to the nearest limit, and an end before the start also comes
// out as 1.
std::int64_t length_minutes(std::int64_t started_at, std::int64_t ended_at) {
  std::int64_t span = 0;
  if (__builtin_sub_overflow(ended_at, started_at, &span))
    span = ended_at > started_at ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return std::max<std::int64_t>(span / 60'000, 1);
}

std::string join_names(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

std::string highlight_text(const notes::MarkedMoment& m) {
  std::string body;
  if (m.note && m.quote) body = fmt::format("{} \u2014 {}", *m.note, *m.quote);
  else if (m.note) body = *m.note;
  else if (m.quote) body = *m.quote;
  const std::string line = fmt::format("{} [{}] {}", kExportFlag, export_time(m.start_ms), body);
  // A moment with neither note nor quote would otherwise end in the space after its time.
  return std::string(text::trim_end(line));
}

// Lines are gathered apart from the document first, so that the heading appears only when at least
// one of them is left after the marks are sifted.
void append_transcript(std::vector<ExportBlock>& blocks, const store::MeetingDetail& meeting, bool timestamps,
                       bool speakers) {
  std::vector<ExportBlock> lines;
  for (const store::Segment& turn : lines::compact_turns(meeting.segments)) {
    std::string line;
    if (turn.speaker == kExportMarkSpeaker) {
      // A mark whose text does not begin with the flag is not shown at all.
      if (turn.text.size() <= 2 || !turn.text.starts_with(kExportFlag)) continue;
      line = std::string(kExportFlag);
      if (timestamps) line += fmt::format(" [{}]", export_time(turn.start_ms));
      // The flag is cut off by its length in bytes (three in UTF-8) and written afresh above, so
      // that the time can stand between it and the note.
      const std::string_view note = text::trim(std::string_view(turn.text).substr(kExportFlag.size()));
      if (!note.empty()) line += fmt::format(" {}", note);
    } else {
      if (timestamps) line += fmt::format("[{}] ", export_time(turn.start_ms));
      if (speakers) line += fmt::format("{}: ", turn.speaker);
      line += turn.text;
    }
    lines.push_back({Kind::Line, std::move(line)});
  }
  if (lines.empty()) return;
  blocks.push_back({Kind::Heading, "Transcript"});
  std::ranges::move(lines, std::back_inserter(blocks));
}

// SubRip's HH:MM:SS,mmm; the hours are not wrapped at a day.
std::string srt_time(std::int64_t ms) {
  // Negative times have to go first, as the remainders below would carry a minus sign into each
  // field. 3,723,004 ms gives 01:02:03,004, and 90,000,000 ms gives 25:00:00,000.
  ms = std::max<std::int64_t>(ms, 0);
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000);
}

// A cue ends at its first empty line, so a text or speaker name holding one would split the cue and
// its rest would be read as further cues: line breaks stay (a cue may span lines), but the lines
// with nothing but white space go. A carriage return counts as a line break, as subtitle readers
// take it.
std::string srt_cue_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    if (!text::trim(line).empty()) {
      // The break is added before a kept line, not after it, so the result neither starts nor ends
      // with one: "a\r\n\r\nb" becomes "a\nb".
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
  }
  return out;
}

// Read in both directions: parse_export_format looks up the name and format_extension the value,
// so an accepted argument and the file extension cannot drift apart.
constexpr std::array<core::json::Variant<ExportFormat>, 4> kFormatNames{{
    {"md", ExportFormat::Md},
    {"docx", ExportFormat::Docx},
    {"txt", ExportFormat::Txt},
    {"srt", ExportFormat::Srt},
}};
constexpr std::array<core::json::Variant<ExportContent>, 3> kContentNames{{
    {"everything", ExportContent::Everything},
    {"summary", ExportContent::Summary},
    {"transcript", ExportContent::Transcript},
}};

}  // namespace

std::string_view format_extension(ExportFormat format) {
  return core::json::enum_name(std::span<const core::json::Variant<ExportFormat>>(kFormatNames), format);
}

std::string export_time(std::int64_t ms) { return lines::clock_time(ms); }

// The title and "Meeting Info" are always there. Everything adds all the other sections, Summary
// leaves out the user's notes and the transcript, and Transcript adds the transcript alone.
// Sections are in reading order, and the renderers keep that order.
std::vector<ExportBlock> meeting_document(const store::MeetingDetail& detail, std::string_view untitled,
                                          ExportContent content, bool timestamps, bool speakers,
                                          const core::TimeZone& zone) {
  const store::Meeting& m = detail.meeting;
  std::vector<ExportBlock> blocks;
  const std::string_view title = text::trim(m.title);
  // A title of nothing but white space counts as none.
  blocks.push_back({Kind::Title, std::string(title.empty() ? untitled : title)});

  blocks.push_back({Kind::Heading, "Meeting Info"});
  blocks.push_back({Kind::Bullet, "Date: " + local_minute_text(m.started_at, zone)});
  if (detail.project) blocks.push_back({Kind::Bullet, fmt::format("Project: {}", text::trim(detail.project->name))});
  // A meeting without an end time gets no length line.
  if (m.ended_at) blocks.push_back({Kind::Bullet, fmt::format("Length: {} min", length_minutes(m.started_at, *m.ended_at))});
  if (!m.attendees.empty()) blocks.push_back({Kind::Bullet, "Attendees: " + join_names(m.attendees, ", ")});

  if (content == ExportContent::Everything) {
    const std::string_view notes = text::trim(m.notes);
    if (!notes.empty()) {
      blocks.push_back({Kind::Heading, "User Notes"});
      blocks.push_back({Kind::Notes, std::string(notes)});
    }
  }
  if (content != ExportContent::Transcript) {
    const auto moments = notes::marked_moments(detail.segments);
    if (!moments.empty()) {
      blocks.push_back({Kind::Heading, "Highlights"});
      for (const notes::MarkedMoment& moment : moments) blocks.push_back({Kind::Bullet, highlight_text(moment)});
    }
    if (m.summary) {
      blocks.push_back({Kind::Heading, "Summary"});
      blocks.push_back({Kind::Summary, std::string(text::trim(*m.summary))});
    }
    if (!detail.todos.empty()) {
      blocks.push_back({Kind::Heading, "To-dos"});
      for (const store::Todo& t : detail.todos)
        blocks.push_back({Kind::TodoItem, t.owner ? fmt::format("{}: {}", *t.owner, t.title) : t.title, t.done});
    }
  }
  if (content != ExportContent::Summary) append_transcript(blocks, detail, timestamps, speakers);
  return blocks;
}

// The summary goes out unchanged because it already is Markdown. A heading brings its own blank
// lines before and after, so the other blocks end in a single line feed.
std::string render_markdown(const std::vector<ExportBlock>& blocks) {
  std::string out;
  for (const ExportBlock& b : blocks) {
    switch (b.kind) {
      case Kind::Title: out += fmt::format("# {}\n", b.text); break;
      case Kind::Heading: out += fmt::format("\n## {}\n\n", b.text); break;
      case Kind::Bullet: out += fmt::format("- {}\n", b.text); break;
      case Kind::Notes:
      case Kind::Summary:
      case Kind::Line: out += b.text + '\n'; break;
      case Kind::TodoItem: out += fmt::format("- [{}] {}\n", b.done ? "x" : " ", b.text); break;
    }
  }
  return out;
}

// Works like render_markdown, except that the summary is taken apart by markdown_lines to lose its
// markup. Its empty lines are kept here.
std::string render_text(const std::vector<ExportBlock>& blocks) {
  std::string out;
  for (const ExportBlock& b : blocks) {
    switch (b.kind) {
      case Kind::Title: out += b.text + '\n'; break;
      case Kind::Heading: out += fmt::format("\n{}\n\n", b.text); break;
      case Kind::Bullet: out += fmt::format("- {}\n", b.text); break;
      case Kind::Notes:
      case Kind::Line: out += b.text + '\n'; break;
      case Kind::TodoItem: out += fmt::format("{} {}\n", b.done ? "\u2611" : "\u2610", b.text); break;
      case Kind::Summary:
        for (const MarkdownLine& line : markdown_lines(b.text)) {
          if (line.level > 0) out += fmt::format("\n{}\n", line.text);
          else if (line.bullet) out += fmt::format("- {}\n", line.text);
          else out += line.text + '\n';
        }
        break;
    }
  }
  return out;
}

std::string render_srt(const store::MeetingDetail& meeting, bool speakers) {
  std::vector<store::Segment> spoken;
  // Marks are taken out before the turns are merged, so merge_turns sees speech alone and the cue
  // numbers run without gaps.
  for (const store::Segment& s : meeting.segments)
    if (s.speaker != kExportMarkSpeaker) spoken.push_back(s);
  const std::vector<store::Segment> turns = lines::merge_turns(spoken);
  std::string out;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const store::Segment& turn = turns[i];
    const std::int64_t start = turn.start_ms;
    // A cue lasts at least a second, so that a very short turn can be read; near the largest value
    // the start itself is the lower bound, since adding 1000 would overflow.
    std::int64_t end = std::max(turn.end_ms, start > std::numeric_limits<std::int64_t>::max() - 1000 ? start : start + 1000);
    // Ends the cue where the next begins, so the two do not overlap. A turn from 5,000 to 5,200 is
    // stretched to 6,000, then cut to 5,600 if the next starts there. A next turn with the same
    // start is ignored, as the cue would have no length.
    if (i + 1 < turns.size() && turns[i + 1].start_ms > start && turns[i + 1].start_ms < end) end = turns[i + 1].start_ms;
    // The speaker's name is joined on before srt_cue_text runs, so that line breaks in the name
    // are cleaned up too.
    const std::string cue = (speakers ? fmt::format("{}: ", turn.speaker) : std::string()) + std::string(text::trim(turn.text));
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, srt_time(start), srt_time(end), srt_cue_text(cue));
  }
  return out;
}

std::expected<std::string, std::string> render_export(const store::MeetingDetail& meeting, std::string_view untitled,
                                                     ExportFormat format, ExportContent content, bool timestamps,
                                                     bool speakers, const core::TimeZone& zone) {
  // Subtitles cover the whole transcript: the content choice, timestamps flag, untitled text and
  // zone have no effect on them.
  if (format == ExportFormat::Srt) return render_srt(meeting, speakers);
  const auto blocks = meeting_document(meeting, untitled, content, timestamps, speakers, zone);
  switch (format) {
    case ExportFormat::Docx: return write_docx(blocks);
    case ExportFormat::Txt: return render_text(blocks);
    default: return render_markdown(blocks);
  }
}

// The results are views into the argument, so its text must outlive them. "a\r\nb\n" gives "a" and
// "b", with no empty line after the last line feed.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<MarkdownLine> markdown_lines(std::string_view text) {
  std::vector<MarkdownLine> out;
  for (std::string_view raw : split_text_lines(text)) {
    // Trimming drops the indentation, so nested bullets come out at one level. It also turns a
    // bare "- " into "-", which is then plain text.
    const std::string_view line = text::trim(raw);
    MarkdownLine ml;
    // A line that is empty or all "#" finds no other character; the minimum turns that into the
    // line's length, and the test below rejects it as a heading. "#tag" fails for want of a space,
    // and seven hashes with a space count as level 6.
    const std::size_t hashes = std::min(line.find_first_not_of('#'), line.size());
    if (hashes > 0 && hashes < line.size() && line[hashes] == ' ') {
      ml.level = static_cast<std::uint8_t>(std::min<std::size_t>(hashes, 6));
      ml.text = strip_emphasis(text::trim(line.substr(hashes)));
    } else if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("\u2022 ")) {
      ml.bullet = true;
      // Skips to just after the first space, which suits the one-byte markers as well as the
      // longer bullet character.
      ml.text = strip_emphasis(text::trim(line.substr(line.find(' ') + 1)));
    } else {
      ml.text = strip_emphasis(line);
    }
    out.push_back(std::move(ml));
  }
  return out;
}

// Marks go whether or not they are paired, and single ones stay: "***a***" becomes "*a*", and
// "a__b" becomes "ab".
std::string strip_emphasis(std::string_view text) {
  std::string out(text);
  for (std::string_view mark : {std::string_view("**"), std::string_view("__"), std::string_view("`")}) {
    std::string kept;
    kept.reserve(out.size());
    for (std::size_t i = 0; i < out.size();) {
      if (std::string_view(out).substr(i, mark.size()) == mark) {
        i += mark.size();
      } else {
        kept += out[i++];
      }
    }
    out = std::move(kept);
  }
  return out;
}

core::json::De<ExportFormat> parse_export_format(const core::json::Json& value) {
  return core::json::read_enum<ExportFormat>(value, kFormatNames, "an export format");
}

core::json::De<ExportContent> invoke_arg_export_content(const core::json::Json& value) {
  return core::json::read_enum<ExportContent>(value, kContentNames, "an export content");
}

// A "/" left in the title would be read as a folder separator in the suggested name.
std::string export_file_name(std::string_view title, std::string_view untitled, ExportFormat format) {
  const std::string_view trimmed = text::trim(title);
  return fmt::format("{}.{}", importer::replace_chars(trimmed.empty() ? untitled : trimmed, '/', ':', '-'),
                     format_extension(format));
}

}  // namespace vorbellix::meeting::exchange

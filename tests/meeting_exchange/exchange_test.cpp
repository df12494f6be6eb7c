/*
 * Checks the meeting export as a chain: meeting_document turns a meeting into a list of blocks,
 * and those blocks are rendered as Markdown, plain text or a Word package, while subtitles are
 * made straight from the meeting's segments. Expected output is mostly written out in full, so
 * spacing, order and trimming are fixed along with the words. The Word bytes are read back by
 * small ZIP helpers, by the import's reader and by external tools where these are installed. Tests
 * that need a rich meeting build their own copy with full_meeting, so they share no changing state
 * and can run in any order.
 */
#include "meeting/exchange/exchange.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "fakes/temp_home.hpp"
#include "meeting/import/document_library.hpp"
#include "meeting/import/importer.hpp"

namespace vorbellix::meeting::exchange {
namespace {

using Kind = ExportBlock::Kind;

// Outside the rendering cases the dates are written in this computer's zone.
const core::SystemTimeZone kSystemZone;

// 2025-03-15T12:00:00Z
constexpr std::int64_t kExportStart = 1742040000000;

// Builds one segment of meeting "m1". Times are milliseconds from the start of the meeting. A mark
// made during the meeting is also a segment: its start equals its end and its text begins with the
// flag character.
store::Segment export_line(std::int64_t id, store::SegmentSource source, std::string speaker, std::int64_t start,
                           std::int64_t end, std::string text) {
  store::Segment s;
  s.id = id;
  s.meeting_id = "m1";
  s.source = source;
  s.speaker = std::move(speaker);
  s.start_ms = start;
  s.end_ms = end;
  s.text = std::move(text);
  return s;
}

// A meeting with every section: facts, notes, two highlights, a summary, action items and a
// transcript that crosses the hour.
store::MeetingDetail full_meeting() {
  using enum store::SegmentSource;
  store::MeetingDetail d;
  d.meeting.id = "m1";
  // The outer blanks in the title, the notes and the project name are deliberate: the expected
  // texts below hold the trimmed forms, so these values also test the trimming.
  d.meeting.title = "  Weekly sync  ";
  d.meeting.started_at = kExportStart;
  // 89 minutes and 59 seconds. The expected length is "89 min", which shows that a started minute
  // is not rounded up.
  d.meeting.ended_at = kExportStart + 89 * 60'000 + 59'000;
  d.meeting.attendees = {"Ana", "Ben"};
  d.meeting.notes = "  First point\n\nSecond point  ";
  d.meeting.summary = "## Decisions\n- Ship on **Friday**\n\n### **Next steps**\nPlain `code` line\n";
  d.project = store::Project{};
  d.project->id = "p1";
  d.project->name = " Apollo ";
  d.todos = {store::Todo{1, "m1", "Send the deck", std::string("Ana"), false}, store::Todo{2, "m1", "Book room", std::nullopt, true}};
  // The order and times matter for the highlights. The mark at 6000 falls inside segment 2 (5000
  // to 9000), so that segment's words become its quote. The mark at 3,600,000 has no label and
  // falls on the very start of segment 6, which shows that a segment's first millisecond counts as
  // inside it.
  d.segments = {
      export_line(1, Mic, "You", 0, 4000, "Hello there."),
      export_line(2, System, "Them", 5000, 9000, "Hi, thanks for joining."),
      export_line(3, Mic, "Vorbellix", 6000, 6000, "\u2691 Budget"),
      export_line(4, Mic, "You", 65'000, 70'000, "Let us talk budget."),
      export_line(5, Mic, "Vorbellix", 3'600'000, 3'600'000, "\u2691"),
      export_line(6, System, "Them", 3'600'000, 3'605'000, "Done."),
  };
  return d;
}

class ExportRendering : public ::testing::Test {
 protected:
  // The zone the meetings' dates are written in.
  const core::FixedOffsetZone zone_{std::chrono::hours{2}};
};

TEST_F(ExportRendering, MarkdownOfEverySection) {
  const auto blocks = meeting_document(full_meeting(), "Untitled", ExportContent::Everything, true, true, zone_);
  // The summary goes into Markdown as it was written, so its own "## Decisions" stands at the same
  // level as the section headings. Its closing newline is not doubled: one empty line follows
  // before the to-dos. Times have the form 00:06 below one hour and 1:00:00 from there on.
  EXPECT_EQ(render_markdown(blocks),
            "# Weekly sync\n"
            "\n## Meeting Info\n\n"
            "- Date: 2025-03-15 14:00\n"
            "- Project: Apollo\n"
            "- Length: 89 min\n"
            "- Attendees: Ana, Ben\n"
            "\n## User Notes\n\n"
            "First point\n\nSecond point\n"
            "\n## Highlights\n\n"
            "- \u2691 [00:06] Budget \u2014 Hi, thanks for joining.\n"
            "- \u2691 [1:00:00] Done.\n"
            "\n## Summary\n\n"
            "## Decisions\n- Ship on **Friday**\n\n### **Next steps**\nPlain `code` line\n"
            "\n## To-dos\n\n"
            "- [ ] Ana: Send the deck\n"
            "- [x] Book room\n"
            "\n## Transcript\n\n"
            "[00:00] You: Hello there.\n"
            "[00:05] Them: Hi, thanks for joining.\n"
            "\u2691 [00:06] Budget\n"
            "[01:05] You: Let us talk budget.\n"
            "\u2691 [1:00:00]\n"
            "[1:00:00] Them: Done.\n");
}

TEST_F(ExportRendering, PlainTextReadsTheSummaryAsLines) {
  // The Summary choice leaves out the user notes and the transcript but keeps the facts,
  // highlights, summary and to-dos. Both line flags are true here and have nothing to act on,
  // since they shape transcript lines; the highlights carry their times in any case.
  const auto blocks = meeting_document(full_meeting(), "Untitled", ExportContent::Summary, true, true, zone_);
  // Plain text has no heading signs, so a heading inside the summary is set off by an empty line
  // before it. "Decisions" therefore follows two empty lines, one from the section title and one
  // of its own, and "Next steps" follows the summary's own empty line plus one more.
  EXPECT_EQ(render_text(blocks),
            "Weekly sync\n"
            "\nMeeting Info\n\n"
            "- Date: 2025-03-15 14:00\n"
            "- Project: Apollo\n"
            "- Length: 89 min\n"
            "- Attendees: Ana, Ben\n"
            "\nHighlights\n\n"
            "- \u2691 [00:06] Budget \u2014 Hi, thanks for joining.\n"
            "- \u2691 [1:00:00] Done.\n"
            "\nSummary\n\n"
            "\nDecisions\n"
            "- Ship on Friday\n"
            "\n"
            "\nNext steps\n"
            "Plain code line\n"
            "\nTo-dos\n\n"
            "\u2610 Ana: Send the deck\n"
            "\u2611 Book room\n");
}

TEST_F(ExportRendering, ContentAndLineChoices) {
  struct Row {
    const char* name;
    ExportContent content;
    bool timestamps;
    bool speakers;
    std::string markdown;
  };
  const std::string facts =
      "# Weekly sync\n\n## Meeting Info\n\n- Date: 2025-03-15 14:00\n- Project: Apollo\n- Length: 89 min\n"
      "- Attendees: Ana, Ben\n";
  // The Transcript choice still prints the facts. With speakers on, a mark row stays "⚑ Budget"
  // without a name, because the speaker stored on a mark is the app itself. A mark without a label
  // shrinks to the bare flag when times are off.
  const Row rows[] = {
      {"transcript only, bare lines", ExportContent::Transcript, false, false,
       facts + "\n## Transcript\n\nHello there.\nHi, thanks for joining.\n\u2691 Budget\nLet us talk budget.\n\u2691\nDone.\n"},
      {"speakers without times", ExportContent::Transcript, false, true,
       facts + "\n## Transcript\n\nYou: Hello there.\nThem: Hi, thanks for joining.\n\u2691 Budget\nYou: Let us talk budget.\n"
               "\u2691\nThem: Done.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(render_markdown(meeting_document(full_meeting(), "Untitled", r.content, r.timestamps, r.speakers, zone_)), r.markdown);
  }
}

TEST_F(ExportRendering, FactsOfSparseMeetings) {
  struct Row {
    const char* name;
    std::string title;
    std::int64_t started_at;
    std::optional<std::int64_t> ended_at;
    std::string head;
  };
  // The length has a floor of one minute: 30 s gives 1, and so does an end ten minutes before the
  // start. A missing end drops the length line, while a start that cannot be turned into a date
  // keeps the date line with nothing after the colon.
  const Row rows[] = {
      {"blank title takes the untitled text, 30 s is one minute", "   ", kExportStart, kExportStart + 30'000,
       "# Untitled\n\n## Meeting Info\n\n- Date: 2025-03-15 14:00\n- Length: 1 min\n"},
      {"an end before the start is one minute", "A", kExportStart, kExportStart - 600'000,
       "# A\n\n## Meeting Info\n\n- Date: 2025-03-15 14:00\n- Length: 1 min\n"},
      {"no end, no length", "A", kExportStart, std::nullopt, "# A\n\n## Meeting Info\n\n- Date: 2025-03-15 14:00\n"},
      {"a start past the calendar leaves the date empty", "A", std::numeric_limits<std::int64_t>::max(), std::nullopt,
       "# A\n\n## Meeting Info\n\n- Date: \n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    store::MeetingDetail d;
    d.meeting.title = r.title;
    d.meeting.started_at = r.started_at;
    d.meeting.ended_at = r.ended_at;
    // Everything is asked for, yet the expected text stops after the facts: a section without
    // content gets no heading, and neither a missing project nor an empty attendee list leaves a
    // line behind.
    const auto blocks = meeting_document(d, "Untitled", ExportContent::Everything, true, true, zone_);
    EXPECT_EQ(render_markdown(blocks), r.head);
  }
}

TEST_F(ExportRendering, HighlightWithEmptyQuoteAndMarkRows) {
  store::MeetingDetail d;
  d.meeting.title = "M";
  d.meeting.started_at = kExportStart;
  // The words at the mark are blanks only: the quote is there but empty. A row of the app's own
  // speaker without the flag is no mark and gives nothing.
  d.segments = {export_line(1, store::SegmentSource::Mic, "You", 0, 2000, "   "),
                export_line(2, store::SegmentSource::Mic, "Vorbellix", 1000, 1000, "\u2691 Budget"),
                export_line(3, store::SegmentSource::Mic, "Vorbellix", 1500, 1500, "x")};
  const auto blocks = meeting_document(d, "U", ExportContent::Everything, true, true, zone_);
  const std::string md = render_markdown(blocks);
  // The newline right after the dash is the point of this check: an empty quote must not leave a
  // trailing blank. The mark at 1000 lies within segment 1 (0 to 2000), so a quote is found
  // although it trims to nothing.
  EXPECT_NE(md.find("- \u2691 [00:01] Budget \u2014\n"), std::string::npos) << md;
  EXPECT_EQ(md.find("Vorbellix"), std::string::npos) << md;
}

TEST(ExportText, MarkdownLinesAndEmphasis) {
  struct Row {
    const char* text;
    std::vector<MarkdownLine> lines;
  };
  // Each expected line is a bullet flag, a heading level (0 for none) and the bare text. A sign
  // counts only when a blank follows it, so "#Results" and "-item" stay as they are. Eight number
  // signs are cut to level 6. Double markers and backticks are removed, single ones kept. A final
  // newline adds no empty line, and an empty text gives no lines at all.
  const Row rows[] = {
      {"### **Next steps**", {{false, 3, "Next steps"}}},
      {"#Results", {{false, 0, "#Results"}}},
      {"  * item", {{true, 0, "item"}}},
      {"-item", {{false, 0, "-item"}}},
      {"\u2022 dot", {{true, 0, "dot"}}},
      {"######## deep", {{false, 6, "deep"}}},
      {"a\r\n\r\nb", {{false, 0, "a"}, {false, 0, ""}, {false, 0, "b"}}},
      {"last\n", {{false, 0, "last"}}},
      {"", {}},
      {"keep *one* and _one_, drop __two__ and `tick`", {{false, 0, "keep *one* and _one_, drop two and tick"}}},
  };
  for (const Row& r : rows) EXPECT_EQ(markdown_lines(r.text), r.lines) << r.text;
}

TEST(ExportText, TimesAndFileNames) {
  // Times are cut down to whole seconds, not rounded: 3,599,999 ms is still 59:59, and one
  // millisecond more brings in the hour field. 3,725,000 ms is 1 h, 2 min and 5 s. A negative time
  // is shown as zero.
  EXPECT_EQ(export_time(65'000), "01:05");
  EXPECT_EQ(export_time(3'725'000), "1:02:05");
  EXPECT_EQ(export_time(3'599'999), "59:59");
  EXPECT_EQ(export_time(3'600'000), "1:00:00");
  EXPECT_EQ(export_time(-5), "00:00");
  // Slashes and colons become hyphens, since they cannot stand in a file name on every platform.
  // The title is trimmed first, and a title of blanks only falls back to the untitled text before
  // the extension is added.
  EXPECT_EQ(export_file_name("Plan 2026/27: kickoff", "Untitled", ExportFormat::Docx), "Plan 2026-27- kickoff.docx");
  EXPECT_EQ(export_file_name(" \t", "Untitled", ExportFormat::Md), "Untitled.md");
  EXPECT_EQ(export_file_name("  a:b  ", "U", ExportFormat::Srt), "a-b.srt");
  EXPECT_EQ(importer::replace_chars("my_file-name", '_', '-', ' '), "my file name");
}

TEST(ExportText, ArgumentsTakeOnlyTheirTexts) {
  using core::json::Json;
  EXPECT_EQ(parse_export_format(Json("docx")), ExportFormat::Docx);
  EXPECT_EQ(invoke_arg_export_content(Json("transcript")), ExportContent::Transcript);
  // Matching is exact and case-sensitive, and a value that is not a string gives an empty result
  // instead of an exception. Each bad value goes through both parsers.
  for (const Json& bad : {Json("DOCX"), Json("pdf"), Json(1), Json(nullptr)}) {
    EXPECT_FALSE(parse_export_format(bad)) << bad.dump();
    EXPECT_FALSE(invoke_arg_export_content(bad)) << bad.dump();
  }
}

TEST(ExportSubtitles, CuesFromTurns) {
  using enum store::SegmentSource;
  struct Row {
    const char* name;
    std::vector<store::Segment> lines;
    bool speakers;
    std::string srt;
  };
  // A cue lasts at least one second unless the next turn starts earlier. In the first row the turn
  // from 1000 to 1200 would be stretched to 2000, but the next one starts at 1800, so it ends
  // there. In the second row 6000 to 6100 has nothing after it and is stretched to 7000. Marks
  // take no cue number, so the turn after one is still cue 1.
  const Row rows[] = {
      {"a short turn ends at the next start",
       {export_line(1, Mic, "You", 1000, 1200, " Hi. "), export_line(2, System, "Them", 1800, 3000, "Hello.")},
       true,
       "1\n00:00:01,000 --> 00:00:01,800\nYou: Hi.\n\n2\n00:00:01,800 --> 00:00:03,000\nThem: Hello.\n\n"},
      {"a turn ending before the next keeps its end",
       {export_line(1, Mic, "You", 0, 4000, "One."), export_line(2, System, "Them", 6000, 6100, "Two.")},
       false,
       "1\n00:00:00,000 --> 00:00:04,000\nOne.\n\n2\n00:00:06,000 --> 00:00:07,000\nTwo.\n\n"},
      {"marks are left out, hours are not wrapped",
       {export_line(1, Mic, "Vorbellix", 0, 0, "\u2691 x"), export_line(2, Mic, "You", 90'000'250, 90'001'000, "Late.")},
       false,
       "1\n25:00:00,250 --> 25:00:01,250\nLate.\n\n"},
      {"no turns, empty file", {}, true, ""},
      // An empty line ends a cue: one inside a name or a text would split the cue into more.
      {"blank lines inside a name or a text stay inside the cue",
       {export_line(1, Mic, "Ana\n\nB", 0, 1000, "one\n\n2\n00:00:09,000 --> 00:00:10,000\r\n \r\nthree"),
        export_line(2, System, "Them", 2000, 3000, "a\r\rb\n\t\nc")},
       true,
       "1\n00:00:00,000 --> 00:00:01,000\nAna\nB: one\n2\n00:00:09,000 --> 00:00:10,000\nthree\n\n"
       "2\n00:00:02,000 --> 00:00:03,000\nThem: a\nb\nc\n\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    store::MeetingDetail d;
    d.segments = r.lines;
    EXPECT_EQ(render_srt(d, r.speakers), r.srt);
    // The same text must come out through the general entry point. Content is set to Summary and
    // timestamps to false on purpose: neither may change a subtitle file, whose cues cannot do
    // without times.
    EXPECT_EQ(render_export(d, "U", ExportFormat::Srt, ExportContent::Summary, false, r.speakers, kSystemZone), r.srt);
  }
}

// ---- the Word document ----------------------------------------------------------------------------

struct ZipEntryRead {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::string data;
};

// Reads a little-endian number of up to four bytes, starting with the highest: 50 4B 03 04 becomes
// 0x04034b50. The cast to unsigned char stops bytes from 0x80 up being sign-extended over the
// rest. A read past the end throws from at(), which fails the test.
std::uint32_t zip_le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// The entries by the central directory, their bytes from the local headers.
std::vector<ZipEntryRead> read_stored_zip(const std::string& b) {
  std::vector<ZipEntryRead> out;
  // The end record is 22 bytes when the archive has no comment, so it can be found by counting
  // back from the end. This reader therefore fits only archives without one.
  const std::size_t end = b.size() - 22;
  EXPECT_EQ(zip_le(b, end, 4), 0x06054b50u);
  const std::uint32_t count = zip_le(b, end + 10, 2);
  std::size_t at = zip_le(b, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(zip_le(b, at, 4), 0x02014b50u);
    ZipEntryRead e;
    e.method = static_cast<std::uint16_t>(zip_le(b, at + 10, 2));
    e.time = static_cast<std::uint16_t>(zip_le(b, at + 12, 2));
    e.date = static_cast<std::uint16_t>(zip_le(b, at + 14, 2));
    e.crc = zip_le(b, at + 16, 4);
    e.compressed = zip_le(b, at + 20, 4);
    e.size = zip_le(b, at + 24, 4);
    const std::uint32_t name_len = zip_le(b, at + 28, 2), extra = zip_le(b, at + 30, 2), comment = zip_le(b, at + 32, 2);
    const std::uint32_t local = zip_le(b, at + 42, 4);
    e.name = b.substr(at + 46, name_len);
    // The start of the data must come from the lengths in the local header, at 26 and 28, because
    // a ZIP file may carry a different extra field there than in the central record.
    const std::size_t data_at = local + 30 + zip_le(b, local + 26, 2) + zip_le(b, local + 28, 2);
    // The uncompressed size can be used to cut out the bytes only because the entries are stored;
    // with a compressed entry this would take the wrong range.
    e.data = b.substr(data_at, e.size);
    out.push_back(std::move(e));
    at += 46 + name_len + extra + comment;
  }
  return out;
}

// A missing entry marks the test as failed but lets it go on with an empty string, so the later
// comparison is reported too.
std::string zip_part_of(const std::vector<ZipEntryRead>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e.name == name) return e.data;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

constexpr std::string_view kDocxDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

TEST_F(ExportRendering, WordPackageEntriesAreStoredWithFixedDates) {
  const std::string docx = write_docx(meeting_document(full_meeting(), "U", ExportContent::Everything, true, true, zone_)).value();
  const auto entries = read_stored_zip(docx);
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::string> names{"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                       "word/_rels/document.xml.rels", "word/styles.xml"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].method, 0);
    EXPECT_EQ(entries[i].compressed, entries[i].size);
    // A ZIP date packs years since 1980, month and day as year * 512 + month * 32 + day. 1 January
    // 1980 is 0 + 32 + 1 = 33, or 0x0021. With no real clock time in the file, equal documents can
    // be equal byte for byte.
    EXPECT_EQ(entries[i].date, 0x0021);
    EXPECT_EQ(entries[i].time, 0);
    EXPECT_TRUE(entries[i].data.starts_with(kDocxDeclaration));
    // After the declaration the XML of each part is a single line.
    EXPECT_EQ(entries[i].data.find('\n', kDocxDeclaration.size()), std::string::npos);
  }
  // Three parts are held to an exact byte count, so a change in the writer that alters their
  // length has to be matched here.
  EXPECT_EQ(entries[0].data.size(), 557u);
  EXPECT_EQ(entries[1].data.size(), 298u);
  EXPECT_EQ(entries[3].data.size(), 283u);
  // The same blocks give the same bytes, whatever the zone.
  const auto blocks =
      meeting_document(full_meeting(), "U", ExportContent::Everything, true, true, core::FixedOffsetZone{std::chrono::hours{9}});
  EXPECT_EQ(write_docx(blocks), write_docx(blocks));
}

// Turns pairs of hex digits into bytes; blanks may stand between pairs but not inside one. The
// result may contain zero bytes, so it must be handled as a string with a length, not as a C
// string.
std::string zip_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(ExportWord, ArchiveBytesFollowTheLayout) {
  // Two entries written out field by field: local headers with the data right after them, the
  // central records, the end record.
  const std::string expected =
      zip_hex("50 4B 03 04 14 00 00 08 00 00 00 00 21 00 F1 86 6C 7A 03 00 00 00 03 00 00 00 05 00 00 00") + "a.txt" +
      "one" + zip_hex("50 4B 03 04 14 00 00 08 00 00 00 00 21 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00") +
      "e" +
      zip_hex("50 4B 01 02 14 00 14 00 00 08 00 00 00 00 21 00 F1 86 6C 7A 03 00 00 00 03 00 00 00 05 00 00 00 00 00 "
              "00 00 00 00 00 00 00 00 00 00 00 00") +
      "a.txt" +
      zip_hex("50 4B 01 02 14 00 14 00 00 08 00 00 00 00 21 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 "
              "00 00 00 00 00 00 00 00 26 00 00 00") +
      "e" + zip_hex("50 4B 05 06 00 00 00 00 02 00 02 00 62 00 00 00 45 00 00 00 00 00");
  // The offsets can be checked by hand. The first local entry takes 30 + 5 + 3 = 38 bytes (0x26),
  // which is where the second one starts. That one takes 30 + 1 + 0 = 31, so the directory begins
  // at 69 (0x45). Its two records take 46 + 5 and 46 + 1, together 98 (0x62). The checksum of the
  // empty entry is zero.
  EXPECT_EQ(write_zip({{"a.txt", "one"}, {"e", ""}}), expected);

  // Past 65,534 entries the count would need ZIP64: refused, not written wrong.
  const std::vector<std::pair<std::string, std::string>> many(65'535, {"x", ""});
  // The count field has 16 bits, and its top value 65,535 is the sign that a ZIP64 record holds
  // the real one. That makes 65,534 the largest usable count, checked last. All these entries
  // share one name, so the writer does not reject duplicates.
  const auto refused = write_zip(many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the document cannot be packed: its entries pass what a ZIP file without ZIP64 holds");
  EXPECT_TRUE(write_zip({many.begin(), many.end() - 1}));
}

TEST(ExportWord, EveryHeaderOfTheWordPackage) {
  // The computer's own zone is fine here: the checks look at headers, lengths and checksums, not
  // at the date text inside the document.
  const std::string b = write_docx(meeting_document(full_meeting(), "U", ExportContent::Everything, true, true, kSystemZone)).value();
  // Walked from the start as a streaming reader does: each entry's data ends where the next header begins.
  std::size_t at = 0;
  // Where each local header was found, to be compared with the offset its central record gives.
  std::vector<std::uint32_t> offsets;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    offsets.push_back(static_cast<std::uint32_t>(at));
    EXPECT_EQ(zip_le(b, at, 4), 0x04034b50u);
    EXPECT_EQ(zip_le(b, at + 4, 2), 20u);       // version needed
    EXPECT_EQ(zip_le(b, at + 6, 2), 0x0800u);   // names in UTF-8, no data descriptor
    const std::uint32_t size = zip_le(b, at + 18, 4), name = zip_le(b, at + 26, 2);
    EXPECT_EQ(zip_le(b, at + 22, 4), size);
    EXPECT_EQ(zip_le(b, at + 28, 2), 0u);       // no extra field
    const std::string data = b.substr(at + 30 + name, size);
    // The checksum is worked out again from the bytes with zlib, so a wrong value in the header
    // cannot pass by agreeing with itself.
    EXPECT_EQ(zip_le(b, at + 14, 4), crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    at += 30 + name + size;
  }
  const std::size_t directory = at;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(zip_le(b, at, 4), 0x02014b50u);
    EXPECT_EQ(zip_le(b, at + 4, 2), 20u);   // made by
    EXPECT_EQ(zip_le(b, at + 6, 2), 20u);   // needed
    EXPECT_EQ(zip_le(b, at + 8, 2), 0x0800u);
    EXPECT_EQ(b.substr(at + 10, 6), zip_hex("00 00 00 00 21 00"));
    EXPECT_EQ(b.substr(at + 30, 12), std::string(12, '\0'));  // extra, comment, disk, attributes
    EXPECT_EQ(zip_le(b, at + 42, 4), offsets[static_cast<std::size_t>(i)]);
    // Six fields are compared at once, from the method to the uncompressed size: 2 + 2 + 2 + 4 + 4
    // + 4 = 18 bytes. They start at 10 in the central record and at 8 in the local header, because
    // the central one has an additional version field in front.
    EXPECT_EQ(b.substr(at + 10, 18), b.substr(offsets[static_cast<std::size_t>(i)] + 8, 18));
    // Adding the name length is enough, since the extra field and comment lengths were just
    // checked to be zero.
    at += 46 + zip_le(b, at + 28, 2);
  }
  EXPECT_EQ(b.substr(at, 12), zip_hex("50 4B 05 06 00 00 00 00 05 00 05 00"));
  EXPECT_EQ(zip_le(b, at + 12, 4), at - directory);
  EXPECT_EQ(zip_le(b, at + 16, 4), directory);
  EXPECT_EQ(at + 22, b.size());  // no comment, nothing after

  // The import's ZIP reader takes it back whole.
  vorbellix::testing::TempHome home;
  const auto file = home.root() / "w.docx";
  vorbellix::testing::write_text(file, b);
  const auto docs = documents::library();
  ASSERT_TRUE(docs) << docs.error();
  const auto parts = (*docs)->zip_entries(file, {}, 1 << 20);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->size(), 5u);
  EXPECT_EQ(parts->at("word/document.xml"), zip_part_of(read_stored_zip(b), "word/document.xml"));
}

TEST(ExportWord, ParagraphsOfTheBlocks) {
  struct Row {
    const char* name;
    std::vector<ExportBlock> blocks;
    std::string paragraphs;
  };
  const std::string plain = "<w:p><w:r><w:t xml:space=\"preserve\">";
  const std::string end = "</w:t></w:r></w:p>";
  const std::string indent = "<w:p><w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr><w:r><w:t xml:space=\"preserve\">";
  const std::string heading2 = "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t xml:space=\"preserve\">";
  // Notes and summary treat empty lines differently: in notes an empty line becomes an empty
  // paragraph, in the summary it is dropped. Bullets and check boxes are plain characters followed
  // by a tab, lined up by a hanging indent, so no list definition is needed. Characters that XML
  // 1.0 forbids are dropped, since a single one would make the part unreadable.
  const Row rows[] = {
      {"no blocks", {}, ""},
      {"escaped title, apostrophe kept",
       {{Kind::Title, "Q&A <notes> \"it's\""}},
       "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Q&amp;A &lt;notes&gt; &quot;it's&quot;" + end},
      {"control characters dropped, tab kept", {{Kind::Line, "a\vb\fc\td\x01\uFFFE\uFFFF"}}, plain + "abc\td" + end},
      {"notes by line, crlf alike", {{Kind::Notes, "one\r\n\r\ntwo"}}, plain + "one" + end + plain + end + plain + "two" + end},
      {"summary lines", {{Kind::Summary, "## Decisions\n- Ship on **Friday**\n\nplain"}},
       heading2 + "Decisions" + end + indent + "\u2022\tShip on Friday" + end + plain + "plain" + end},
      {"bullet and items",
       {{Kind::Bullet, "Date: x"}, {Kind::TodoItem, "a", true}, {Kind::TodoItem, "b", false}},
       indent + "\u2022\tDate: x" + end + indent + "\u2611\ta" + end + indent + "\u2610\tb" + end},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string doc = zip_part_of(read_stored_zip(write_docx(r.blocks).value()), "word/document.xml");
    const std::string body_start = "<w:body>";
    const std::size_t from = doc.find(body_start) + body_start.size();
    // The comparison takes what lies between the start of the body and the section properties that
    // close it, so the page setup can change without touching these rows.
    EXPECT_EQ(doc.substr(from, doc.find("<w:sectPr>") - from), r.paragraphs);
  }
}

// ---- peer readers -----------------------------------------------------------------------------------

bool export_has_tool(const char* probe) { return std::system(probe) == 0; }

// Returns what the command writes to standard output. The pipe is read to its end before it is
// closed, so that the command is not cut off while still writing. A non-zero exit status fails the
// test and shows the output; if the pipe cannot be opened the result is empty.
std::string export_tool_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command << "\n" << out;
  }
  return out;
}

class ExportPeers : public ExportRendering {
 protected:
  // Writes the bytes into the temporary home and returns the path. The commands below put that
  // path in single quotes, so a name passed here must not contain one.
  std::filesystem::path save(const std::string& name, const std::string& bytes) {
    const auto path = home_.root() / name;
    vorbellix::testing::write_text(path, bytes);
    return path;
  }
  vorbellix::testing::TempHome home_;
};

TEST_F(ExportPeers, ZipToolsReadTheWordPackage) {
  if (!export_has_tool("command -v unzip >/dev/null && command -v zipinfo >/dev/null")) GTEST_SKIP() << "unzip is not installed";
  const auto path = save("Weekly.docx", render_export(full_meeting(), "U", ExportFormat::Docx, ExportContent::Everything,
                                                      true, true, zone_).value());
  EXPECT_NE(export_tool_output("unzip -t '" + path.string() + "'").find("No errors detected"), std::string::npos);
  const std::string listing = export_tool_output("zipinfo '" + path.string() + "'");
  for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                           "word/styles.xml"}) {
    // The blank before and the newline after make this match a whole name at the end of a row.
    // Without the blank, a search for "_rels/.rels" could also hit the tail of a longer path.
    const auto at = listing.find(std::string(" ") + name + "\n");
    ASSERT_NE(at, std::string::npos) << listing;
    // Cuts out the row from just after the previous newline up to and including the blank before
    // the name. "stor" is zipinfo's word for an entry kept without compression.
    const std::string row = listing.substr(listing.rfind('\n', at) + 1, at - listing.rfind('\n', at));
    EXPECT_NE(row.find(" stor 80-Jan-01 00:00"), std::string::npos) << row;
  }
}

TEST_F(ExportPeers, PythonDocxReadsStylesAndPage) {
  if (!export_has_tool("/usr/bin/python3 -c 'import docx' 2>/dev/null")) GTEST_SKIP() << "python3-docx is not installed";
  const auto path = save("Weekly.docx", render_export(full_meeting(), "U", ExportFormat::Docx, ExportContent::Everything,
                                                      true, true, zone_).value());
  // python-docx gives lengths in EMU, 914,400 to the inch, and there are 1440 twips to the inch,
  // so dividing by 635 gives back twips. 11906 by 16838 is an A4 page. Bullet paragraphs name no
  // style of their own and are therefore reported as Normal.
  const std::string script =
      "import docx,sys\n"
      "d=docx.Document(sys.argv[1])\n"
      "s=d.sections[0]\n"
      "print(*(int(x.emu / 635) for x in (s.page_width, s.page_height, s.left_margin)))\n"
      "for p in d.paragraphs[:4]: print(p.style.name + '|' + p.text)\n"
      "print([p.style.name for p in d.paragraphs if p.text == 'Decisions'])\n";
  const auto py = save("read.py", script);
  EXPECT_EQ(export_tool_output("/usr/bin/python3 '" + py.string() + "' '" + path.string() + "'"),
            "11906 16838 1134\n"
            "Title|Weekly sync\n"
            "Heading 1|Meeting Info\n"
            "Normal|\u2022\tDate: 2025-03-15 14:00\n"
            "Normal|\u2022\tProject: Apollo\n"
            "['Heading 2']\n");
}

TEST_F(ExportPeers, PythonZipfileSeesTheWritersHeaders) {
  if (!export_has_tool("command -v /usr/bin/python3 >/dev/null")) GTEST_SKIP() << "python3 is not installed";
  const auto path = save("Weekly.docx", render_export(full_meeting(), "U", ExportFormat::Docx, ExportContent::Everything,
                                                      true, true, zone_).value());
  // testzip returns None when all checksums match. The last column is a chained comparison in
  // Python: it is True only if the stored checksum equals the computed one and is not zero. The
  // flag value 2048 is 0x0800, the bit for names in UTF-8.
  const auto py = save("headers.py",
                       "import sys,zipfile,zlib\n"
                       "z=zipfile.ZipFile(sys.argv[1])\n"
                       "assert z.testzip() is None\n"
                       "for i in z.infolist():\n"
                       "  d=z.read(i)\n"
                       "  print(i.filename,i.flag_bits,i.create_version,i.extract_version,i.compress_type,i.date_time,\n"
                       "        i.extra,i.external_attr,i.CRC==zlib.crc32(d)!=0)\n");
  EXPECT_EQ(export_tool_output("/usr/bin/python3 '" + py.string() + "' '" + path.string() + "'"),
            "[Content_Types].xml 2048 20 20 0 (1980, 1, 1, 0, 0, 0) b'' 0 True\n"
            "_rels/.rels 2048 20 20 0 (1980, 1, 1, 0, 0, 0) b'' 0 True\n"
            "word/document.xml 2048 20 20 0 (1980, 1, 1, 0, 0, 0) b'' 0 True\n"
            "word/_rels/document.xml.rels 2048 20 20 0 (1980, 1, 1, 0, 0, 0) b'' 0 True\n"
            "word/styles.xml 2048 20 20 0 (1980, 1, 1, 0, 0, 0) b'' 0 True\n");
}

TEST_F(ExportPeers, FfprobeCountsTheCues) {
  if (!export_has_tool("command -v ffprobe >/dev/null")) GTEST_SKIP() << "ffprobe is not installed";
  const auto path = save("Weekly.srt", render_srt(full_meeting(), true));
  const std::string packets = export_tool_output("ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 '" +
                                       path.string() + "'");
  // Six segments give four packets, as the two marks are left out. Each pair is start and duration
  // in seconds: the turn from 65,000 to 70,000 ms is read as 65 and 5.
  EXPECT_EQ(packets,
            "0.000000,4.000000\n"
            "5.000000,4.000000\n"
            "65.000000,5.000000\n"
            "3600.000000,5.000000\n");
}

}  // namespace
}  // namespace vorbellix::meeting::exchange

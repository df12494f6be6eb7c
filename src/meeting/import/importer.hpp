#pragma once
// The import of files as meetings: what a file holds (subtitles, transcripts, documents, PDFs,
// spreadsheets, another notes application's CSV export), read into lines or notes, and the text
// helpers shared with the export side.
//
// Thread contract: every function here is a pure function of its arguments or reads one file; none
// holds a lock or touches shared state. `read_document_text` blocks (it reads the whole file, and
// for .doc files waits for a child process); the import job runs it on a blocking thread.
//
//   auto outcome = importer::read_document_text("/home/me/Call.srt", zone);
//   if (!outcome) report_failure(outcome.error());            // "no cues in this subtitle file"
//   else if (auto* lines = std::get_if<importer::Lines>(&outcome->content)) store(*lines);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/time_zone.hpp"

namespace vorbellix::meeting::importer {

// The text with every `first` and every `second` turned into `replacement` (each one byte: ASCII).
std::string replace_chars(std::string_view text, char first, char second, char replacement);

// One transcript line read from a file. `speaker` is "Them" when the line names nobody;
// `start_ms` is from the meeting's start, 0 when the file gives no time.
struct ImportedLine {
  std::string speaker;
  std::int64_t start_ms = 0;
  std::string text;
  bool operator==(const ImportedLine&) const = default;
};

enum class ImportKind { Document, Spreadsheet, Transcript, Audio };
// "document", "spreadsheet", "transcript", "audio".
std::string_view kind_name(ImportKind kind);

// One meeting read from another notes application's export.
struct ExportedMeeting {
  std::string title;
  std::int64_t started_at = 0;  // 0 when the date is missing or unreadable
  std::string notes;
  std::optional<std::string> summary;
  std::vector<ImportedLine> lines;
  bool operator==(const ExportedMeeting&) const = default;
};

struct Lines {
  std::vector<ImportedLine> lines;
  bool operator==(const Lines&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Audio {
  bool operator==(const Audio&) const = default;
};
struct ExportedMeetings {
  std::vector<ExportedMeeting> meetings;
  bool operator==(const ExportedMeetings&) const = default;
};
using ImportContent = std::variant<Lines, Text, Audio, ExportedMeetings>;

struct ImportOutcome {
  ImportContent content;
  std::string title;
  std::int64_t started_at = 0;
};

using Row = std::vector<std::string>;

// --- plain transcripts ---

// The cues of an SRT or WebVTT text; each cue's "Speaker: text" lines start at the cue's start.
std::vector<ImportedLine> parse_subtitle_cues(std::string_view text);
// `Lines` when the text reads as a transcript (time and speaker lines, or the header form), else
// `Text` with the whole text trimmed.
ImportContent parse_plain_transcript(std::string_view text);
// "Speaker: text" lines without times; a line that names nobody is "Them"'s.
std::vector<ImportedLine> parse_speaker_lines(std::string_view text);

// --- readers ---

// The kind by the file's extension (compared in lower case), or none.
std::optional<ImportKind> import_kind(const std::filesystem::path& path);
// What the file holds, with its title and start time, or the sentence that names its fault. Times
// written without an offset are read in `zone`.
[[nodiscard]] std::expected<ImportOutcome, std::string> read_document_text(const std::filesystem::path& path,
                                                                           const core::TimeZone& zone);
// UTF-8 as it stands; otherwise by its byte-order mark (UTF-8, UTF-16 LE or BE) or windows-1252.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);
// The same decoding of bytes already read.
std::string decode_text_bytes(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> pdf_text(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::string, std::string> spreadsheet_text(const std::filesystem::path& path);
// Text of a word-processor or web document (docx, odt, rtf, htm, html, doc).
[[nodiscard]] std::expected<std::string, std::string> document_file_text(const std::filesystem::path& path);
std::vector<Row> parse_csv(std::string_view text);
std::string rows_text(const std::vector<Row>& rows);

struct GranolaColumns {
  std::size_t title = 0;
  std::optional<std::size_t> created, notes, summary, transcript;
};
// Created times without an offset are read in `zone`.
[[nodiscard]] std::expected<std::vector<ExportedMeeting>, std::string> granola_csv(std::string_view text,
                                                                                   const core::TimeZone& zone);
std::optional<ExportedMeeting> granola_row(const Row& row, const GranolaColumns& columns, const core::TimeZone& zone);

std::string title_from_file_name(const std::filesystem::path& path);
// The file's birth time, else its modification time, else now; milliseconds since the epoch.
std::int64_t file_started_at(const std::filesystem::path& path);

// A wall-clock time in the zone: one instant, or (at a clock change) ambiguous or skipped.
struct LocalTime {
  enum class Kind { Single, Ambiguous, Skipped } kind = Kind::Skipped;
  std::int64_t unix_ms = 0;  // the instant when Single; the earlier one when Ambiguous
};
LocalTime local_from_naive(std::int64_t naive_ms, const core::TimeZone& zone);

}  // namespace vorbellix::meeting::importer

namespace vorbellix::meeting::importer {

// The header form: a line with a speaker's name and a time, then that speaker's text lines. Never
// fails; text before the first header is "Them"'s at 0.
std::vector<importer::ImportedLine> parse_speaker_header(std::string_view text);

}  // namespace vorbellix::meeting::importer

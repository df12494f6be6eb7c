// What one import file holds: its kind by extension, its text (by the kind's reader), CSV tables,
// another notes application's CSV export, and the title and start time taken from the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>

#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "core/time_zone.hpp"
#include "core/try.hpp"
#include "meeting/import/importer.hpp"
#include "meeting/internal/import.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::importer {

namespace {

// Extensions are held in lower case and without the dot, the form `import_extension` returns; a
// row written any other way would never match.
struct KindRow {
  std::string_view extension;
  ImportKind kind;
};
// The whole extension must match, and the first matching row gives the kind. An extension added
// here must also be one that the kind's reader handles, since `spreadsheet_content` and
// `document_content` choose their reader by extension again.
constexpr std::array kImportKinds{
    KindRow{"md", ImportKind::Document},          KindRow{"markdown", ImportKind::Document},
    KindRow{"txt", ImportKind::Document},         KindRow{"text", ImportKind::Document},
    KindRow{"pdf", ImportKind::Document},         KindRow{"doc", ImportKind::Document},
    KindRow{"docx", ImportKind::Document},        KindRow{"rtf", ImportKind::Document},
    KindRow{"odt", ImportKind::Document},         KindRow{"htm", ImportKind::Document},
    KindRow{"html", ImportKind::Document},        KindRow{"csv", ImportKind::Spreadsheet},
    KindRow{"tsv", ImportKind::Spreadsheet},      KindRow{"xls", ImportKind::Spreadsheet},
    KindRow{"xlsx", ImportKind::Spreadsheet},     KindRow{"xlsm", ImportKind::Spreadsheet},
    KindRow{"xlsb", ImportKind::Spreadsheet},     KindRow{"ods", ImportKind::Spreadsheet},
    KindRow{"vtt", ImportKind::Transcript},       KindRow{"srt", ImportKind::Transcript},
    KindRow{"m4a", ImportKind::Audio},            KindRow{"m4b", ImportKind::Audio},
    KindRow{"mp3", ImportKind::Audio},            KindRow{"mp4", ImportKind::Audio},
    KindRow{"wav", ImportKind::Audio},            KindRow{"aif", ImportKind::Audio},
    KindRow{"aiff", ImportKind::Audio},           KindRow{"aac", ImportKind::Audio},
    KindRow{"caf", ImportKind::Audio},            KindRow{"flac", ImportKind::Audio},
};

// The lower-cased extension of the path's last component, or empty.
std::string import_extension(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".csv", is a hidden file with no extension. A
  // trailing dot, as in "notes.", gives an empty extension below, which matches no row.
  if (dot == std::string::npos || dot == 0) return {};
  const auto ext = std::string_view(name).substr(dot + 1);
  // File names on Linux may hold arbitrary bytes, so the extension is checked before it is
  // lower-cased as text.
  if (!text::is_valid_utf8(ext)) return {};
  return text::lowercase_full_mapping(ext);
}

// Expects the byte order mark to be gone already, as `decode_text_bytes` removes it; the
// converters named here take the byte order from `little_endian`. A converter that fails gives an
// empty text, not an error.
std::string import_utf16(std::string_view bytes, bool little_endian) {
  // ICU's converter puts U+FFFD for a lone surrogate and for an odd byte at the end.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(little_endian ? "UTF-16LE" : "UTF-16BE", &status),
                                                          &ucnv_close);
  if (U_FAILURE(status)) return {};
  // Two bytes make one unit, and the two spare units leave room for the U+FFFD of an odd last
  // byte: 5 bytes get 4 units and fill at most 3.
  std::u16string units(bytes.size() / 2 + 2, u'\0');
  UChar* target = units.data();
  const char* source = bytes.data();
  // The `true` is ICU's flush flag: it says that the input ends here, so half a unit left at the
  // end is settled now and not held back for a next call.
  ucnv_toUnicode(conv.get(), &target, units.data() + units.size(), &source, bytes.data() + bytes.size(), nullptr, true,
                 &status);
  if (U_FAILURE(status)) return {};
  units.resize(static_cast<std::size_t>(target - units.data()));
  std::string out;
  // A single UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two
  // units, so this is enough for any text.
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size();) {
    UChar32 c = 0;
    // Advances `i` by one unit, or by two for a surrogate pair, which is why the loop header has
    // no step.
    U16_NEXT(units.data(), i, units.size(), c);
    text::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::string windows_1252_text(std::string_view bytes) {
  // ICU's table leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined; they read as U+FFFD, like every
  // other byte that names no character.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open("windows-1252", &status), &ucnv_close);
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (const char byte : bytes) {
    char32_t cp = U'\uFFFD';
    // ASCII does not go through the converter, so it survives even when the converter could not be
    // opened; the other bytes then all read as U+FFFD.
    if (static_cast<unsigned char>(byte) < 0x80) {
      cp = static_cast<unsigned char>(byte);
    } else if (U_SUCCESS(status)) {
      const char* src = &byte;
      UErrorCode e = U_ZERO_ERROR;
      const UChar32 c = ucnv_getNextUChar(conv.get(), &src, src + 1, &e);
      // The range test is on the resulting code point, not on the byte: byte 0x80 becomes U+20AC
      // and is kept, while a result that is itself a control code in 0x80 to 0x9F counts as no
      // character.
      if (U_SUCCESS(e) && c >= 0 && c != 0x1A && c != 0xFFFD && !(c >= 0x80 && c <= 0x9F)) cp = static_cast<char32_t>(c);
      // Each byte is converted on its own, so nothing of a failed one may carry over to the next.
      ucnv_reset(conv.get());
    }
    text::append_utf8(out, cp);
  }
  return out;
}

namespace {

std::int64_t import_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A naive "YYYY-MM-DD HH:MM[:SS[.fff]]" (with `sep` between date and time), as milliseconds of
// that wall-clock time read as if it were UTC; none when the whole text does not fit.
std::optional<std::int64_t> import_naive_ms(std::string_view s, char sep, bool with_seconds, bool with_fraction) {
  // Reads exactly `len` digits at `at`; none when the text is too short or another character, even
  // a sign or a space, stands there.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The fields sit at fixed places: "2024-03-05 14:07" has its year at 0, month at 5, day at 8,
  // hour at 11 and minute at 14, so single digits must be padded with a zero.
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2);
  if (!y || !mo || !d || !h || !mi || s.size() < 16 || s[4] != '-' || s[7] != '-' || s[10] != sep || s[13] != ':')
    return std::nullopt;
  std::size_t pos = 16;
  int sec = 0;
  std::int64_t frac_ms = 0;
  if (with_seconds) {
    const auto sv = num(17, 2);
    if (s.size() < 19 || s[16] != ':' || !sv) return std::nullopt;
    sec = *sv;
    pos = 19;
    if (with_fraction && pos < s.size() && s[pos] == '.') {
      ++pos;
      // The first digit after the point is worth 100 ms, so ".25" gives 200 + 50 = 250. From the
      // fourth digit on the scale is 0: further digits are accepted but add nothing.
      std::int64_t scale = 100;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        frac_ms += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
    }
  }
  // Anything left over refuses the text, be it a zone suffix or seconds in a form without them,
  // and the caller goes on to its next form.
  if (pos != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{unsigned(*mo)}, date::day{unsigned(*d)}};
  // `ok` refuses days the month does not have, such as 30 February. A second of 60 is let through
  // for leap seconds and lands on the start of the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || sec > 60) return std::nullopt;
  const auto t = date::sys_days{ymd} + std::chrono::hours{*h} + std::chrono::minutes{*mi} + std::chrono::seconds{sec};
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() + frac_ms;
}

// A time that carries its own offset names an instant and needs no zone, so that reading is tried
// first; the other forms are wall-clock times in `zone`. The result is 0 when no form fits.
std::int64_t granola_started_at(std::string_view created, const core::TimeZone& zone) {
  if (const auto p = core::rfc3339::parse(created)) return core::rfc3339::unix_ms(p->instant);
  struct Form {
    char sep;
    bool seconds, fraction;
  };
  // No text fits two of these forms, since they differ in separator or in length, so their order
  // does not affect the result.
  for (const auto form : {Form{' ', true, false}, Form{' ', false, false}, Form{'T', true, true}}) {
    if (const auto naive = import_naive_ms(created, form.sep, form.seconds, form.fraction)) {
      const auto local = local_from_naive(*naive, zone);
      // A wall-clock time that a clock change skips or repeats names no single instant and also
      // gives 0, although `local_from_naive` offers the earlier one for a repeated time.
      return local.kind == LocalTime::Kind::Single ? local.unix_ms : 0;
    }
  }
  return 0;
}

// Ignores ASCII case and surrounding white space in `field` only, so `name` must be given in lower
// case: " Document_Title " matches "document_title".
bool import_header_is(std::string_view field, std::string_view name) {
  field = text::trim(field);
  if (field.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = field[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view kind_name(ImportKind kind) {
  switch (kind) {
    case ImportKind::Document: return "document";
    case ImportKind::Spreadsheet: return "spreadsheet";
    case ImportKind::Transcript: return "transcript";
    case ImportKind::Audio: return "audio";
  }
  // Reached only by a value outside the enumerators.
  return "document";
}

// Goes by the name alone and never opens the file. A path without an extension gives none, because
// no row is empty.
std::optional<ImportKind> import_kind(const std::filesystem::path& path) {
  const auto ext = import_extension(path);
  for (const auto& row : kImportKinds)
    if (row.extension == ext) return row.kind;
  return std::nullopt;
}

std::string decode_text_bytes(std::string_view bytes) {
  // Valid UTF-8 is returned unchanged, with a byte order mark still in front if it had one;
  // `parse_csv` drops that mark itself. Marked UTF-16 cannot pass here, because 0xFF and 0xFE
  // never occur in UTF-8.
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  auto starts = [&](std::string_view mark) { return bytes.starts_with(mark); };
  // Only text with a UTF-8 mark and a broken sequence further on gets here. The mark settles the
  // encoding, so the bad bytes are replaced and the rest is not read as Windows-1252.
  if (bytes.size() > 2 && starts("\xEF\xBB\xBF")) return text::lossy_utf8(bytes.substr(3));
  if (bytes.size() >= 2 && starts("\xFF\xFE")) return import_utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && starts("\xFE\xFF")) return import_utf16(bytes.substr(2), false);
  // The last resort, which cannot fail: each byte gives one character.
  return windows_1252_text(bytes);
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = VX_TRY(read_import_bytes(path));
  return decode_text_bytes(bytes);
}

// Walks the bytes once, with `quoted` as its only state. Inside quotes, commas and line breaks
// belong to the field and a doubled quote stands for one, so `a,"b ""c"", d"` gives the two fields
// `a` and `b "c", d`. Going by bytes is fine for UTF-8, whose multi-byte characters contain no
// ASCII byte.
std::vector<Row> parse_csv(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Row> rows;
  Row row;
  std::string field;
  bool quoted = false;
  // Closes the field and then the row. A row whose fields are all empty, from a blank line or from
  // ",,", is dropped, so row numbers do not follow line numbers.
  auto end_row = [&] {
    row.push_back(std::move(field));
    field.clear();
    bool any = false;
    for (const auto& f : row) any = any || !f.empty();
    if (any) rows.push_back(std::move(row));
    // Both a dropped row and a moved-from one must be empty before the next field goes in.
    row.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = false;  // the next character is read as outside quotes
      }
      continue;
    }
    if (c == '\r') continue;
    if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      // A quote opens a quoted field only at the field's start; in `5" pipe` it is an ordinary
      // character.
      end_row();
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else {
      field.push_back(c);
    }
  }
  // Text that does not end in a newline leaves its last row here. After a final newline both are
  // empty, and no extra row is added.
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string rows_text(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += " | ";
      line += text::trim(row[i]);
    }
    // A row needs at least one letter or digit in any script to be kept, so rulers such as "--- |
    // ---" and rows of empty cells leave no line.
    bool alnum = false;
    for (std::size_t i = 0; i < line.size() && !alnum;) {
      const auto c = text::decode_at(line, i);
      alnum = text::is_alphabetic(c.cp) || text::is_numeric(c.cp);
      i += c.len;
    }
    if (!alnum) continue;
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

std::optional<ExportedMeeting> granola_row(const Row& row, const GranolaColumns& columns, const core::TimeZone& zone) {
  // A column the export lacks and a row shorter than the header both read as an empty cell, so
  // neither stops the import.
  auto field = [&](std::optional<std::size_t> at) -> std::string {
    if (!at || *at >= row.size()) return {};
    return std::string(text::trim(row[*at]));
  };
  ExportedMeeting m;
  m.title = field(columns.title);
  m.started_at = granola_started_at(field(columns.created), zone);
  m.notes = field(columns.notes);
  // A blank summary leaves `summary` unset, so it can be told apart from one that has text.
  if (auto s = field(columns.summary); columns.summary && !s.empty()) m.summary = std::move(s);
  if (columns.transcript) m.lines = parse_speaker_lines(field(columns.transcript));
  // A row needs a title or at least one transcript line; notes or a summary alone do not keep it.
  if (m.title.empty() && m.lines.empty()) return std::nullopt;
  return m;
}

// Takes the first row that is not blank as the header and finds columns by name, in any order; for
// a repeated name the leftmost wins. Only `document_title` is required, and its absence is what
// marks the file as some other table.
std::expected<std::vector<ExportedMeeting>, std::string> granola_csv(std::string_view text, const core::TimeZone& zone) {
  const auto rows = parse_csv(text);
  if (rows.empty()) return std::unexpected(std::string("the file is empty"));
  GranolaColumns columns;
  std::optional<std::size_t> title;
  const auto& header = rows.front();
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (import_header_is(header[i], name)) return i;
    return std::nullopt;
  };
  title = find("document_title");
  if (!title) return std::unexpected(std::string("not a Granola export: no document_title column"));
  columns.title = *title;
  columns.created = find("document_created");
  columns.summary = find("summary");
  columns.notes = find("notes");
  columns.transcript = find("transcript");
  std::vector<ExportedMeeting> out;
  constexpr std::size_t kGranolaRowLimit = 5000;
  // Row 0 is the header, so data rows 1 to 5000 are looked at, counting those `granola_row` drops.
  // Later rows are left out without an error.
  for (std::size_t i = 1; i < rows.size() && i <= kGranolaRowLimit; ++i)
    if (auto m = granola_row(rows[i], columns, zone)) out.push_back(std::move(*m));
  return out;
}

std::string title_from_file_name(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  if (name.empty()) return {};
  std::string stem = name;
  // In ".." the last dot is not at position 0, so without this test the stem would become ".".
  if (name != "..") {
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  }
  const auto replaced = replace_chars(text::lossy_utf8(stem), '_', '-', ' ');
  std::string out;
  std::string_view rest = replaced;
  // Takes one word per pass and joins the words with single spaces, so "team__sync-notes.srt"
  // becomes "team sync notes". A name made only of separators gives an empty title.
  while (true) {
    rest = text::trim_start(rest);
    if (rest.empty()) break;
    std::size_t i = 0;
    while (i < rest.size()) {
      const auto c = text::decode_at(rest, i);
      if (text::is_white_space(c.cp)) break;
      i += c.len;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(rest.substr(0, i));
    rest.remove_prefix(i);
  }
  return out;
}

std::int64_t file_started_at(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    auto ms = [](const statx_timestamp& t) { return t.tv_sec * 1000 + t.tv_nsec / 1'000'000; };
    // `statx` can succeed on a file system that records no creation time, so the mask has to be
    // checked before the field is used. Creation time comes first, then modification time, then
    // the present; times before 1970 are passed over.
    if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0) return ms(sx.stx_btime);
    if ((sx.stx_mask & STATX_MTIME) && sx.stx_mtime.tv_sec >= 0) return ms(sx.stx_mtime);
  }
  return import_now_ms();
}

LocalTime local_from_naive(std::int64_t naive_ms, const core::TimeZone& zone) {
  using namespace std::chrono;
  // `floor` rounds down for times before 1970 too, so `rest_ms` stays within 0 to 999: -1 ms
  // becomes second -1 and a rest of 999.
  const auto naive_s = floor<seconds>(milliseconds{naive_ms}).count();
  // The offsets in force a day before and a day after bound every offset the wall time can carry.
  std::vector<std::int64_t> found;
  for (const auto probe : {naive_s - 86'400, naive_s + 86'400}) {
    const auto off = zone.offset_at(sys_seconds{seconds{probe}}).count();
    const auto candidate = naive_s - off;
    // A candidate counts only if its own offset leads back to the wall time. Where clocks go from
    // +1 to +2 at 02:00, 02:30 gives 01:30 and 00:30 UTC; these read back as 03:30 and 01:30, so
    // the time is skipped. Where they go back from +2 to +1 at 03:00, the same candidates both
    // read back as 02:30, so it is ambiguous. Away from a change both probes give the same
    // candidate, and the search keeps it once.
    if (zone.offset_at(sys_seconds{seconds{candidate}}).count() + candidate == naive_s &&
        std::find(found.begin(), found.end(), candidate) == found.end())
      found.push_back(candidate);
  }
  const auto rest_ms = naive_ms - naive_s * 1000;
  if (found.empty()) return {LocalTime::Kind::Skipped, 0};
  std::sort(found.begin(), found.end());
  // After sorting, the front is the earlier instant, which is the one reported for an ambiguous
  // time.
  return {found.size() == 1 ? LocalTime::Kind::Single : LocalTime::Kind::Ambiguous, found.front() * 1000 + rest_ms};
}

namespace {

// A subtitle file's cues; "WEBVTT" marks anywhere in it are left out.
std::expected<ImportContent, std::string> subtitle_content(const std::filesystem::path& path) {
  auto text = VX_TRY(read_text_file(path));
  std::string cleaned;
  std::string_view rest = text;
  // Each pass copies what precedes the mark and steps over its 6 characters; what follows the last
  // mark is added after the loop.
  for (auto at = rest.find("WEBVTT"); at != std::string_view::npos; at = rest.find("WEBVTT")) {
    cleaned.append(rest.substr(0, at));
    rest.remove_prefix(at + 6);
  }
  cleaned.append(rest);
  auto lines = parse_subtitle_cues(cleaned);
  if (lines.empty()) return std::unexpected(std::string("no cues in this subtitle file"));
  return Lines{std::move(lines)};
}

// A csv or tsv file's rows (or the meetings of a Granola export), else a workbook's text.
std::expected<ImportContent, std::string> spreadsheet_content(const std::filesystem::path& path, const std::string& ext,
                                                              const core::TimeZone& zone) {
  if (ext == "csv" || ext == "tsv") {
    auto text = VX_TRY(read_text_file(path));
    // Turning tabs into commas lets `parse_csv` read both kinds, and it must come before the count
    // below, which looks for commas and not tabs.
    if (ext == "tsv")
      for (char& c : text)
        if (c == '\t') c = ',';
    // Each separator starts a field of its own (a file of commas is all empty fields), so
    // they bound what the rows cost before they are made.
    if (static_cast<std::uint64_t>(std::count(text.begin(), text.end(), ',') +
                                   std::count(text.begin(), text.end(), '\n')) > kSheetCellCap)
      return std::unexpected(too_large_to_import(
          path, "its fields pass " + std::to_string(kSheetCellCap / 1'000'000) + " million"));
    // An error from `granola_csv`, or an export with no usable row, is not reported: the file is
    // then read as an ordinary table from the same text.
    if (auto meetings = granola_csv(text, zone); meetings && !meetings->empty()) {
      return ExportedMeetings{std::move(*meetings)};
    }
    return Text{rows_text(parse_csv(text))};
  }
  auto text = VX_TRY(spreadsheet_text(path));
  return Text{std::move(text)};
}

// A text, PDF or word-processor document read as a plain transcript.
std::expected<ImportContent, std::string> document_content(const std::filesystem::path& path, const std::string& ext) {
  std::expected<std::string, std::string> text;
  if (ext == "md" || ext == "markdown" || ext == "txt" || ext == "text")
    text = read_text_file(path);
  else if (ext == "pdf")
    text = pdf_text(path);
  else
    text = document_file_text(path);
  const std::string body = VX_TRY(std::move(text));
  // Text of white space alone fails the import here, before it could become a transcript with
  // nothing in it.
  if (text::is_blank(body)) return std::unexpected(std::string("the file has no text"));
  return parse_plain_transcript(body);
}

}  // namespace

std::expected<ImportOutcome, std::string> read_document_text(const std::filesystem::path& path,
                                                             const core::TimeZone& zone) {
  const auto kind = import_kind(path);
  if (!kind) return std::unexpected(std::string("this kind of file cannot be imported"));
  const auto ext = import_extension(path);
  // `Audio{}` stays in place for a recording, whose sound is not read here: the outcome then
  // carries only the title and start time.
  ImportContent content = Audio{};
  switch (*kind) {
    case ImportKind::Audio: break;
    case ImportKind::Transcript: content = VX_TRY(subtitle_content(path)); break;
    case ImportKind::Spreadsheet: content = VX_TRY(spreadsheet_content(path, ext, zone)); break;
    case ImportKind::Document: content = VX_TRY(document_content(path, ext)); break;
  }
  // Title and start time come from the file's name and its file system times, whatever the
  // content; exported meetings also carry their own.
  return ImportOutcome{std::move(content), title_from_file_name(path), file_started_at(path)};
}

}  // namespace vorbellix::meeting::importer

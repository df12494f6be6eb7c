/*
 * Turns sample files into text, speaker lines, rows or meetings and compares the result, including
 * the exact sentence given when a file is refused. Most samples are built on the spot in a
 * temporary home, from plain bytes, ZIP parts, BIFF12 records or PDF objects, and then read
 * through read_document_text or one of the readers under it. Samples from real writers need a
 * Python module, and those tests are skipped when it is absent. Size limits are tested with small
 * files that expand just past them, so the sums behind the loop counts matter when a limit
 * changes.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/time_zone.hpp"
#include "fakes/temp_home.hpp"
#include "meeting/import/importer.hpp"
#include "meeting/internal/import.hpp"

namespace vorbellix::meeting::importer {
namespace {

namespace fs = std::filesystem;

// Files read as the application reads them, in this computer's zone.
const core::SystemTimeZone kSystemZone;

// Writes by length, so NUL bytes inside the sample survive. The stream is a temporary that closes
// at the end of its statement, so the file is complete when the path is returned.
fs::path import_write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A ZIP file of the named parts, deflated.
fs::path import_write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  archive* a = archive_write_new();
  // The format has to be chosen before the file is opened, and the file opened before the first
  // header.
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, data] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size and the regular-file type belong to the header, so both must be set before it is
    // written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, without which readers would not find the parts.
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

// Runs Debian's python3 (not a user's) with a script; false when the module it needs is missing.
bool import_python(const std::string& module, const std::string& script, const fs::path& dir) {
  const auto file = import_write_bytes(dir / "make.py", script);
  if (std::system(("/usr/bin/python3 -c 'import " + module + "' 2>/dev/null").c_str()) != 0) return false;
  // A script that fails gives false too, so the calling test is skipped in that case as well.
  return std::system(("cd '" + dir.string() + "' && /usr/bin/python3 make.py").c_str()) == 0;
}

// BIFF12 pieces: a record (its variable-length type and size, then the payload), a little-endian
// 32-bit number, and an XLWideString of ASCII text.
std::string biff12_record(int type, const std::string& payload) {
  std::string out;
  // The low seven bits go first, with the high bit set when a second byte follows. Type 156
  // becomes 9C 01, while type 19 is the single byte 13. Two bytes are enough for types up to
  // 0x3FFF.
  out.push_back(static_cast<char>((type & 0x7F) | (type > 0x7F ? 0x80 : 0)));
  if (type > 0x7F) out.push_back(static_cast<char>(type >> 7));
  std::size_t n = payload.size();
  // The size uses the same seven-bit groups: 200 becomes C8 01. The loop runs at least once, so an
  // empty payload still gets its size byte 0.
  do {
    out.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n > 0);
  return out + payload;
}
// Lowest byte first, so 170 becomes AA 00 00 00.
std::string le32_bytes(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// The leading number counts characters, not bytes: "S" is 01 00 00 00 53 00. Adding a zero byte to
// each character is valid UTF-16 for ASCII alone.
std::string wide_bytes(const std::string& ascii) {
  std::string out = le32_bytes(static_cast<std::uint32_t>(ascii.size()));
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
// A workbook's relationships naming one sheet part as rId1.
std::string one_sheet_rels(const std::string& target) {
  // The target is relative to the folder of the workbook part, so worksheets/sheet1.xml means
  // xl/worksheets/sheet1.xml.
  return R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Target=")" + target + R"(" Type="x"/></Relationships>)";
}

// A read that succeeds gives a marker text, so a wrongly accepted file shows up as a plain
// mismatch.
std::string import_error_of(const fs::path& path) {
  auto r = read_document_text(path, kSystemZone);
  return r ? std::string("(no error)") : r.error();
}

// Errors get a prefix, which keeps a failed read apart from a file whose text is empty. Speaker
// lines and audio give "(not text)".
std::string import_text_of(const fs::path& path) {
  auto r = read_document_text(path, kSystemZone);
  if (!r) return "error: " + r.error();
  if (auto* t = std::get_if<Text>(&r->content)) return t->text;
  return "(not text)";
}

TEST(ImportKinds, ExtensionInLowerCaseDecidesTheKind) {
  struct Case {
    std::string path;
    std::optional<ImportKind> kind;
  };
  // Just the last extension counts, in either case. A name such as .srt is all stem and has no
  // extension, so it has no kind.
  const std::vector<Case> cases = {
      {"/x/Notes.TXT", ImportKind::Document}, {"/x/Call.SRT", ImportKind::Transcript},
      {"/x/a.b.XLSB", ImportKind::Spreadsheet}, {"/x/talk.mp4", ImportKind::Audio},
      {"/x/.srt", std::nullopt},               {"/x/name", std::nullopt},
      {"/x/report.pages", std::nullopt},       {"/x/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(import_kind(c.path), c.kind) << c.path;
  EXPECT_EQ(import_error_of("/x/report.pages"), "this kind of file cannot be imported");
  // Audio is recognised without opening the file.
  auto audio = read_document_text("/nowhere/talk.mp4", kSystemZone);
  // The path does not exist, so success here shows that nothing was opened.
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_TRUE(std::holds_alternative<Audio>(audio->content));
  EXPECT_EQ(audio->title, "talk");
}

TEST(ImportTextFiles, EncodingsByMarkOrWindows1252) {
  struct Case {
    std::string name, bytes, want;
  };
  // Explicit lengths keep the NUL bytes that a C string would stop at. Literals are split where
  // the next letter could be read as a hex digit, as in \xFE followed by a. The surrogate pair
  // D83D DE00 joins to U+1F600, while a lone half or an odd last byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {"utf-16 le", std::string("\xFF\xFE" "H\0i\0 \0\xAC\x20", 10), "Hi \u20AC"},
      {"utf-16 be", std::string("\xFE\xFF\0H\0i", 6), "Hi"},
      {"utf-16 le surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\U0001F600"},
      {"utf-16 le lone surrogate and an odd last byte", std::string("\xFF\xFE" "a\0\x3D\xD8" "b\0c", 9), "a\uFFFDb\uFFFD"},
      {"windows-1252 quotes", "\x93quoted\x94 caf\xE9", "\u201Cquoted\u201D caf\u00E9"},
      {"windows-1252 undefined bytes", "a\x81\x8D\x8F\x90\x9D" "b", "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb"},
      {"valid utf-8 keeps its mark", "\xEF\xBB\xBFhi", "\uFEFFhi"},
      {"utf-8 mark then broken bytes", "\xEF\xBB\xBFhi\xFF", "hi\uFFFD"},
      {"one byte", "\xE9", "\u00E9"},
  };
  // Without a UTF-16 mark, valid UTF-8 is kept whole, mark included. Broken bytes after a UTF-8
  // mark are replaced one by one and the mark is dropped. Broken bytes with no mark are read as
  // Windows-1252, so E9 alone is an accented e.
  for (const auto& c : cases) EXPECT_EQ(decode_text_bytes(c.bytes), c.want) << c.name;
  EXPECT_EQ(read_text_file("/nowhere/x.txt").error(), "No such file or directory");
}

TEST(ImportDocuments, ErrorsNameTheFault) {
  vorbellix::testing::TempHome home;
  const auto dir = home.root();
  // Blank text is refused, but a blank CSV on the next line gives empty text without an error.
  EXPECT_EQ(import_error_of(import_write_bytes(dir / "blank.txt", " \n\t\n")), "the file has no text");
  EXPECT_EQ(import_text_of(import_write_bytes(dir / "blank.csv", "\n\n\r\n")), "");
  // The times have seconds and no minutes, so neither line counts as a cue.
  EXPECT_EQ(import_error_of(import_write_bytes(dir / "secs.vtt", "WEBVTT\n\n02.250 --> 05.000\nHi\n")),
            "no cues in this subtitle file");
  EXPECT_EQ(import_error_of(dir / "missing.md"), "No such file or directory");
  EXPECT_EQ(import_error_of(import_write_bytes(dir / "bad.pdf", "not a pdf")), "could not open the PDF");
  const auto doc = import_error_of(import_write_bytes(dir / "old.doc", "this is not a Word file at all"));
  // Only the start is fixed; what follows is the reader's own reason.
  EXPECT_TRUE(doc.starts_with("could not read the document: ")) << doc;
  // 29 is the length of the expected opening, with its last space.
  EXPECT_EQ(import_error_of(import_write_bytes(dir / "bad.docx", "not a zip")).substr(0, 29),
            "could not read the document: ");
}

TEST(ImportDocuments, SubtitlesLoseEveryWebvttWord) {
  vorbellix::testing::TempHome home;
  auto r = read_document_text(
      import_write_bytes(home.root() / "call_notes-final.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHost: WEBVTT rocks\n"),
      kSystemZone);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "call notes final");
  // The word is removed inside a cue as well as in the header, so "WEBVTT rocks" becomes "rocks".
  // The start time is kept in milliseconds.
  EXPECT_EQ(std::get<Lines>(r->content).lines, (std::vector<ImportedLine>{{"Host", 1000, "rocks"}}));
}

TEST(ImportDocuments, WordOdtHtmlRtfGiveTheirText) {
  vorbellix::testing::TempHome home;
  const auto dir = home.root();
  // The first paragraph is split over two runs that must join without a break, keeping the leading
  // space of the second. The w:delText holds deleted text and must not appear.
  const std::string w = R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
                        R"(<w:p><w:r><w:t>Ana: hello</w:t></w:r><w:r><w:t xml:space="preserve"> there</w:t></w:r></w:p>)"
                        R"(<w:p><w:r><w:t>Bo: hi</w:t><w:delText>gone</w:delText></w:r></w:p><w:p><w:r><w:t>Ana: bye</w:t></w:r></w:p></w:body></w:document>)";
  auto docx = read_document_text(import_write_zip(dir / "a.docx", {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", w}}), kSystemZone);
  ASSERT_TRUE(docx) << docx.error();
  // Every paragraph has a speaker label, so the document is read as speaker lines. It has no
  // times, so each starts at 0.
  EXPECT_EQ(std::get<Lines>(docx->content).lines,
            (std::vector<ImportedLine>{{"Ana", 0, "hello there"}, {"Bo", 0, "hi"}, {"Ana", 0, "bye"}}));

  // The text:s element stands for two spaces, and the nested span continues its paragraph, while
  // the heading gets a line of its own.
  const std::string o = R"(<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                        R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>)"
                        R"(<text:h>Plan</text:h><text:p>one<text:s text:c="2"/>two<text:span> three</text:span></text:p></office:text></office:body></office:document-content>)";
  EXPECT_EQ(import_text_of(import_write_zip(dir / "b.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", o}})),
            "Plan\none  two three");

  // Title, style and script are left out, entities are decoded, and inline tags such as b do not
  // break the line.
  EXPECT_EQ(import_text_of(import_write_bytes(dir / "c.html", "<html><head><title>T</title><style>p{}</style></head><body>"
                                                              "<h1>Notes &amp; plans</h1><p>caf&eacute; <b>now</b></p><script>x()</script></body></html>")),
            "Notes & plans\ncaf\u00E9 now");

  EXPECT_EQ(import_text_of(import_write_bytes(dir / "d.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\*\\generator W;}"
                                                             "\\f0 First \\'93line\\'94\\par Caf\\u233?e {\\b bold}\\tab end\\par}")),
            "First \u201Cline\u201D\nCaf\u00E9e bold\tend");
}

TEST(ImportDocuments, RealWordFileFromPythonDocx) {
  vorbellix::testing::TempHome home;
  // A package from a real writer has styles and other parts that the hand-made one above does
  // without.
  if (!import_python("docx", "import docx\nd = docx.Document()\nd.add_paragraph('Meeting notes')\n"
                             "d.add_paragraph('We agreed on the plan.')\nd.save('real.docx')\n", home.root()))
    GTEST_SKIP() << "python3-docx is not installed";
  EXPECT_EQ(import_text_of(home.root() / "real.docx"), "Meeting notes\nWe agreed on the plan.");
}

TEST(ImportDocuments, HostileZipAndXmlAreRefused) {
  vorbellix::testing::TempHome home;
  const auto dir = home.root();
  // Entities are not expanded: the document has no DTD processing, so the reference stays unread.
  const std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
                             R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>)"
                             R"(<w:document xmlns:w="x"><w:body><w:p><w:r><w:t>safe &d;</w:t></w:r></w:p></w:body></w:document>)";
  const auto text = import_text_of(import_write_zip(dir / "laughs.docx", {{"word/document.xml", laughs}}));
  // Each entity is ten times the one before, so full expansion would give 10,000 letters. A limit
  // of 100 tells the two outcomes apart.
  EXPECT_LT(text.size(), 100u) << text.substr(0, 100);
  // A part that inflates past the cap ends the read with a sentence.
  const auto big = import_write_zip(dir / "big.docx", {{"word/document.xml", std::string(3 * 1024 * 1024, ' ')}});
  const auto r = zip_entries(big, {"word/document.xml"}, 1024 * 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "big.docx is too large to import: its part word/document.xml inflates past 1 MB");
  // Repeats of a filled cell are capped; repeats of empty cells cost nothing.
  const std::string ods = R"(<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                          R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
                          R"(<office:body><office:spreadsheet><table:table table:name="S"><table:table-row table:number-rows-repeated="1000000">)"
                          R"(<table:table-cell table:number-columns-repeated="16384"><text:p>x</text:p></table:table-cell></table:table-row>)"
                          R"(</table:table><table:table table:name="E"><table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"
                          R"(</table:table></office:spreadsheet></office:body></office:document-content>)";
  // The first sheet claims a million rows of 16,384 filled cells, so 2 million is passed within
  // 123 rows. The time limit shows that the read stops there instead of building the rest.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(spreadsheet_text(import_write_zip(dir / "huge.ods", {{"content.xml", ods}})).error(),
            "huge.ods is too large to import: its filled cells pass 2 million or their text 64 MB");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// `depth` copies of `open`, then `inner`, then as many of `close`.
std::string nested(std::string_view open, std::string_view close, std::size_t depth, std::string_view inner) {
  std::string out;
  // Reserves the exact final length, so building 200,000 levels does not keep moving the text.
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Meant for the inside of a start tag: the caller adds the element name and a space before it and
// the closing bracket after it.
constexpr std::string_view kOdfNamespaces =
    R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
    R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0")";

// An xlsx workbook of one sheet "S" whose sheetData is `rows`, and whose shared strings are `shared`.
fs::path one_sheet_xlsx(const fs::path& path, const std::string& rows, const std::vector<std::string>& shared = {}) {
  // The strings go in unescaped and must already be valid XML text. Their position is the index
  // that a cell of type s refers to, starting at 0.
  std::string sst = "<sst>";
  for (const auto& s : shared) sst += "<si><t>" + s + "</t></si>";
  sst += "</sst>";
  // The id rId1 links the sheet to its part through the relationships, so both must use the same
  // one.
  return import_write_zip(path, {{"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
                                 {"xl/_rels/workbook.xml.rels", one_sheet_rels("worksheets/sheet1.xml")},
                                 {"xl/sharedStrings.xml", sst},
                                 {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}});
}

// A PDF of `pages` empty pages, with its cross-reference table.
std::string pdf_of_pages(int pages) {
  std::string out = "%PDF-1.4\n";
  // Indexed by object id: 1 is the catalog, 2 the page tree, and the pages follow from 3. Three
  // pages use ids 1 to 5 and a table of 6 entries, where 0 is the free entry.
  std::vector<std::size_t> offsets(static_cast<std::size_t>(pages) + 3);
  const auto object = [&](int id, const std::string& body) {
    // The offset must be taken before the object is appended, as the table points at its first
    // byte.
    offsets[static_cast<std::size_t>(id)] = out.size();
    out += std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
  object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) object(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
  const auto xref = out.size();
  out += "xref\n0 " + std::to_string(pages + 3) + "\n0000000000 65535 f \n";
  char entry[32];
  for (int id = 1; id < pages + 3; ++id) {
    // A cross-reference entry has a fixed width of 20 bytes, so the digits are zero-padded and the
    // space before the line break is part of the format.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets[static_cast<std::size_t>(id)]);
    out += entry;
  }
  return out + "trailer\n<< /Size " + std::to_string(pages + 3) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

TEST(ImportHostileFiles, DeepNestingAndCellsOutsideTheSheetStillGiveTheText) {
  vorbellix::testing::TempHome home;
  const auto dir = home.root();
  // Deep enough that a walk calling itself once per level would be likely to run out of stack.
  constexpr std::size_t kDeep = 200'000;
  // Short names keep the record lists below readable. In those lists type 0 is a row and type 2 a
  // cell with a packed number. The value (7 << 2) | 2 has the integer flag set and carries 7.
  const auto& rec = biff12_record;
  const auto& le = le32_bytes;
  struct Case {
    const char* name;
    fs::path file;
    std::string want;
  };
  // In the xlsb case the 8 sits at column 0xFFFFFFFF, where column plus one wraps to 0 in 32 bits,
  // and the 9 in a row of that number; both must vanish and leave 7. In the last case rows count
  // from 1 and XFE is one past the last column XFD, so 3 in B2 is what remains.
  const std::vector<Case> cases = {
      {"docx nested 200,000 deep",
       import_write_zip(dir / "deep.docx",
                        {{"word/document.xml", R"(<w:document xmlns:w="x"><w:body><w:p>)" +
                                                   nested("<w:sdt>", "</w:sdt>", kDeep, "<w:r><w:t>deep</w:t></w:r>") +
                                                   "</w:p></w:body></w:document>"}}),
       "deep"},
      {"odt nested 200,000 deep",
       import_write_zip(dir / "deep.odt",
                        {{"content.xml", "<office:document-content " + std::string(kOdfNamespaces) +
                                             "><office:body><office:text><text:p>" +
                                             nested("<text:span>", "</text:span>", kDeep, "deep") +
                                             "</text:p></office:text></office:body></office:document-content>"}}),
       "deep"},
      {"xlsx rich text nested 200,000 deep",
       one_sheet_xlsx(dir / "deep.xlsx",
                      R"(<row r="1"><c r="A1" t="inlineStr"><is>)" + nested("<r>", "</r>", kDeep, "<t>deep</t>") + "</is></c></row>"),
       "## S\ndeep"},
      {"html nested 200,000 deep",
       import_write_bytes(dir / "deep.html", "<html><body><p>top</p>" + nested("<span>", "</span>", kDeep, "deep") + "</body></html>"),
       "top"},
      {"xlsb cell at column 0xFFFFFFFF beside one at column 0",
       import_write_zip(dir / "wrap.xlsb",
                        {{"xl/workbook.bin", rec(156, le(0) + le(1) + wide_bytes("rId1") + wide_bytes("S"))},
                         {"xl/_rels/workbook.bin.rels", one_sheet_rels("worksheets/sheet1.bin")},
                         {"xl/worksheets/sheet1.bin", rec(0, le(0) + std::string(13, '\0')) +
                                                          rec(2, le(0) + le(0) + le((7u << 2) | 2)) +
                                                          rec(2, le(0xFFFFFFFFu) + le(0) + le((8u << 2) | 2)) +
                                                          rec(0, le(0xFFFFFFFFu) + std::string(13, '\0')) +
                                                          rec(2, le(1) + le(0) + le((9u << 2) | 2))}}),
       "## S\n7"},
      {"xlsx cells at row 0 and past the last column",
       one_sheet_xlsx(dir / "edge.xlsx", R"(<row r="0"><c><v>1</v></c></row><row r="2"><c r="XFE2"><v>2</v></c><c r="B2"><v>3</v></c></row>)"),
       "## S\n3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = import_text_of(c.file);
    // Comparing the start alone lets the HTML case pass whether or not the text at the bottom of
    // the nesting is kept.
    EXPECT_TRUE(text.starts_with(c.want)) << text.substr(0, 200);
  }
}

TEST(ImportHostileFiles, WhatAFileExpandsToIsBoundedAndTheRefusalNamesIt) {
  vorbellix::testing::TempHome home;
  const auto dir = home.root();
  std::string spaces;
  // 70,000 elements of 1,000 spaces make 70,000,000 characters, past the 67,108,864 of 64 MB, from
  // a far smaller part.
  for (int i = 0; i < 70'000; ++i) spaces += R"(<text:s text:c="1000"/>)";
  std::string amplified = "<row>";
  // All cells point at the same 64 KB string. 1,024 of them would make exactly 64 MB, so 1,100
  // pass the limit although the string is stored once.
  for (int i = 0; i < 1100; ++i) amplified += R"(<c t="s"><v>0</v></c>)";
  amplified += "</row>";
  std::string wide_range;
  // Each row fills just its first and last column, but its range is 16,384 wide. 1,300 rows span
  // 21,299,200 cells while holding 2,600 values, so the range limit is hit and not the one on
  // filled cells.
  for (int r = 1; r <= 1300; ++r)
    wide_range += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>1</v></c><c r=\"XFD" +
                  std::to_string(r) + "\"><v>2</v></c></row>";
  const auto sparse = import_write_bytes(dir / "huge.txt", "x");
  // Growing the file by its size alone avoids writing 65 MB, and the new part reads as zeros.
  fs::resize_file(sparse, 65u * 1024 * 1024);
  struct Case {
    fs::path file;
    std::string want;
  };
  // The last cases sit just past their limits: 2,000,001 commas make 2,000,002 fields, and 5,001
  // pages are one too many. The name at the start of each message is the file name without its
  // folder.
  const std::vector<Case> cases = {
      {import_write_zip(dir / "spaces.odt",
                        {{"content.xml", "<office:document-content " + std::string(kOdfNamespaces) +
                                             "><office:body><office:text><text:p>" + spaces +
                                             "</text:p></office:text></office:body></office:document-content>"}}),
       "spaces.odt is too large to import: its text passes 64 MB"},
      {one_sheet_xlsx(dir / "shared.xlsx", amplified, {std::string(64 * 1024, 'a')}),
       "shared.xlsx is too large to import: its filled cells pass 2 million or their text 64 MB"},
      {one_sheet_xlsx(dir / "range.xlsx", wide_range),
       "range.xlsx is too large to import: its sheets' used ranges pass 20 million cells"},
      {import_write_bytes(dir / "commas.csv", std::string(2'000'001, ',')),
       "commas.csv is too large to import: its fields pass 2 million"},
      {sparse, "huge.txt is too large to import: it holds more than 64 MB"},
      {import_write_bytes(dir / "pages.pdf", pdf_of_pages(5001)),
       "pages.pdf is too large to import: it has more than 5000 pages"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_error_of(c.file), c.want) << c.file.filename();

  // The parts one read inflates count together, not only each on its own.
  const auto parts = import_write_zip(dir / "parts.xlsx", {{"a.xml", std::string(400'000, ' ')},
                                                           {"b.xml", std::string(400'000, ' ')},
                                                           {"c.xml", std::string(400'000, ' ')}});
  EXPECT_EQ(zip_entries(parts, {}, 1024 * 1024).error(), "parts.xlsx is too large to import: its parts inflate past 1 MB together");
  // A PDF of a few pages is read as before.
  EXPECT_EQ(import_error_of(import_write_bytes(dir / "fine.pdf", pdf_of_pages(3))),
            "the PDF has no text layer (a scan?) \u2014 nothing to import");
}

TEST(ImportPdf, TextLayerScanAndBrokenFile) {
  vorbellix::testing::TempHome home;
  // The first file has text on two pages, to show that reading goes past page one. The second has
  // a filled rectangle and no text, like a scanned page.
  const std::string script =
      "from reportlab.pdfgen import canvas\n"
      "c = canvas.Canvas('text.pdf')\nc.drawString(72, 720, 'Ana: quarterly review')\nc.showPage()\n"
      "c.drawString(72, 720, 'Second page')\nc.save()\n"
      "s = canvas.Canvas('scan.pdf')\ns.rect(72, 72, 200, 200, fill=1)\ns.showPage()\ns.save()\n";
  if (!import_python("reportlab", script, home.root())) GTEST_SKIP() << "python3-reportlab is not installed";
  const auto text = pdf_text(home.root() / "text.pdf");
  ASSERT_TRUE(text) << text.error();
  // Looks for phrases and not the whole text, so the spacing and breaks between pages do not
  // matter.
  EXPECT_NE(text->find("Ana: quarterly review"), std::string::npos) << *text;
  EXPECT_NE(text->find("Second page"), std::string::npos) << *text;
  EXPECT_EQ(import_error_of(home.root() / "scan.pdf"), "the PDF has no text layer (a scan?) \u2014 nothing to import");
}

TEST(ImportSpreadsheets, SheetsBecomeHeadedRows) {
  vorbellix::testing::TempHome home;
  const std::string script =
      "import openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\nws.title = 'Q1'\n"
      "ws.append(['Name', 'Amount', 'Paid'])\nws.append(['Ana', 12.5, True])\nws.append(['Bo', 3, False])\n"
      "wb.create_sheet('Blank')\nwb.save('book.xlsx')\nwb.save('book.xlsm')\n"
      "p = openpyxl.Workbook()\np.active.append(['-', '...'])\np.save('punct.xlsx')\n";
  if (!import_python("openpyxl", script, home.root())) GTEST_SKIP() << "python3-openpyxl is not installed";
  // The sheet named Blank gives no heading at all. Booleans are written in lower case, and the
  // whole number 3 has no decimal part.
  const std::string want = "## Q1\nName | Amount | Paid\nAna | 12.5 | true\nBo | 3 | false";
  EXPECT_EQ(import_text_of(home.root() / "book.xlsx"), want);
  EXPECT_EQ(import_text_of(home.root() / "book.xlsm"), want);
  // Cells of nothing but punctuation do not count as content.
  EXPECT_EQ(import_error_of(home.root() / "punct.xlsx"), "the spreadsheet is empty");
}

TEST(ImportSpreadsheets, OldExcelWorkbookThroughFreexl) {
  vorbellix::testing::TempHome home;
  const std::string script =
      "import xlwt, datetime\nwb = xlwt.Workbook()\nws = wb.add_sheet('Costs')\n"
      "ws.write(0, 0, 'Item')\nws.write(0, 1, 'Price')\nws.write(1, 0, 'Tea')\nws.write(1, 1, 2.5)\n"
      "ws.write(2, 0, 'Cups')\nws.write(2, 1, 4)\n"
      "ws.write(3, 0, datetime.date(2024, 3, 1), xlwt.easyxf(num_format_str='YYYY-MM-DD'))\n"
      "wb.add_sheet('Empty')\nwb.save('old.xls')\n";
  if (!import_python("xlwt", script, home.root())) GTEST_SKIP() << "python3-xlwt is not installed";
  // The date cell comes out as Excel's day number, and 45352 is 1 March 2024. That row has one
  // cell in a sheet two columns wide, so it is padded and ends in a separator. The sheet named
  // Empty is left out.
  EXPECT_EQ(import_text_of(home.root() / "old.xls"), "## Costs\nItem | Price\nTea | 2.5\nCups | 4\n45352 | ");
  // 28 is the length of the expected opening up to its colon, and the reader's own reason follows.
  EXPECT_EQ(import_error_of(import_write_bytes(home.root() / "fake.xls", "not a workbook")).substr(0, 28),
            "could not read the workbook:");
}

TEST(ImportSpreadsheets, OdsAndXlsbWorkbooks) {
  vorbellix::testing::TempHome home;
  const auto dir = home.root();
  const std::string ods = R"(<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                          R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
                          R"(<office:body><office:spreadsheet><table:table table:name="Plan"><table:table-row>)"
                          R"(<table:table-cell office:value-type="string"><text:p>Item</text:p></table:table-cell><table:table-cell table:number-columns-repeated="2"/>)"
                          R"(<table:table-cell office:value-type="float" office:value="2"><text:p>2.00</text:p></table:table-cell></table:table-row>)"
                          R"(<table:table-row><table:table-cell office:value-type="date" office:date-value="2024-03-01"><text:p>01/03/24</text:p></table:table-cell></table:table-row>)"
                          R"(</table:table></office:spreadsheet></office:body></office:document-content>)";
  // The number comes from the value attribute, so 2.00 on screen becomes 2. The repeated empty
  // cell fills two columns, which makes the sheet four wide, and the date row is padded to that
  // width.
  EXPECT_EQ(import_text_of(import_write_zip(dir / "p.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", ods}})),
            "## Plan\nItem |  |  | 2\n45352 |  |  | ");

  // A hand-built BIFF12 workbook: one sheet, a shared string, an RK number, a real and a boolean.
  const auto rec = biff12_record;
  const auto le = le32_bytes;
  const auto wide = wide_bytes;
  // A sheet record holds its state, its number, the relationship id and then the name shown as the
  // heading.
  const std::string workbook = rec(156, le(0) + le(1) + wide("rId1") + wide("Money"));
  const std::string sst = rec(19, std::string(1, '\0') + wide("Total"));
  double real = 0.25;
  std::string real_bytes(8, '\0');
  // Copies the double as it lies in memory, which matches the file's byte order on a little-endian
  // computer.
  std::memcpy(real_bytes.data(), &real, 8);
  // Every cell starts with its column and a style number. The first row has type 7, index 0 of the
  // shared strings, and type 2 with 42 packed as 170. The second has type 5, a plain double, and
  // type 4, a one-byte boolean.
  const std::string sheet = rec(0, le(0) + std::string(13, '\0')) + rec(7, le(0) + le(0) + le(0)) +
                            rec(2, le(1) + le(0) + le((42u << 2) | 2)) + rec(0, le(1) + std::string(13, '\0')) +
                            rec(5, le(0) + le(0) + real_bytes) + rec(4, le(1) + le(0) + std::string(1, '\1'));
  const std::string rels = one_sheet_rels("worksheets/sheet1.bin");
  EXPECT_EQ(import_text_of(import_write_zip(dir / "m.xlsb", {{"xl/workbook.bin", workbook}, {"xl/_rels/workbook.bin.rels", rels},
                                                            {"xl/sharedStrings.bin", sst}, {"xl/worksheets/sheet1.bin", sheet}})),
            "## Money\nTotal | 42\n0.25 | true");
}

TEST(ImportCsv, FieldsQuotesAndRows) {
  struct Case {
    std::string name, text;
    std::vector<Row> want;
  };
  // A quote opens a quoted field at the field's start but is an ordinary character later on. A
  // finished row of empty fields is dropped like a blank line, but one that ends the text without
  // a line break is kept. The leading byte order mark is not part of the first field.
  const std::vector<Case> cases = {
      {"doubled quotes", "\"say \"\"hi\"\"\",b\n", {{"say \"hi\"", "b"}}},
      {"quoted line break and comma", "\"a\nb, c\",d", {{"a\nb, c", "d"}}},
      {"quote inside unquoted field", "ab\"c,d\n", {{"ab\"c", "d"}}},
      {"text after closing quote joins", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"blank rows dropped, crlf", "\xEF\xBB\xBF" "a,b\r\n,\r\n\r\nc\r\n", {{"a", "b"}, {"c"}}},
      {"last row of empty fields kept", "a\n,", {{"a"}, {"", ""}}},
      {"quote as last character", "\"abc\"", {{"abc"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv(c.text), c.want) << c.name;
  // Cells are trimmed, an empty one in the middle keeps its place, and the row of dashes
  // disappears.
  EXPECT_EQ(rows_text(parse_csv(" a , , b \n-,-,-\n")), "a |  | b");
  vorbellix::testing::TempHome home;
  // A .tsv file is split at tabs, so the comma in 1,5 stays inside its field.
  EXPECT_EQ(import_text_of(import_write_bytes(home.root() / "t.tsv", "x\t1,5\n")), "x | 1 | 5");
}

// A zone with fixed rules, so the date cases give the same result whatever zone the computer is
// set to.
class ShiftingZone final : public core::TimeZone {
 public:
  // +01:00 before 2024-03-31T01:00Z, +02:00 from then until 2024-10-27T01:00Z, then +01:00 again.
  std::chrono::seconds offset_at(std::chrono::sys_seconds t) const override {
    const auto spring = std::chrono::sys_seconds{std::chrono::seconds{1711846800}};
    const auto autumn = std::chrono::sys_seconds{std::chrono::seconds{1729990800}};
    // The change itself already belongs to the new offset: the start of the range is included and
    // its end is not.
    return std::chrono::hours{(t >= spring && t < autumn) ? 2 : 1};
  }
};

TEST(ImportGranola, RowsDatesAndColumns) {
  // The header mixes case and has stray spaces, so columns must be matched without regard to
  // either. The rows each try one form of date, and the last has notes but no title.
  const std::string csv =
      "Document_Title , document_created,notes,summary,transcript\n"
      "Weekly,2024-03-01 09:30,  some notes ,,\"Ana: hi\nBo: hello\"\n"
      "Utc,2024-03-01T09:30:00Z,,  short  ,\n"
      "Frac,2024-03-01T09:30:00.250,,,\n"
      "Slash,01/03/2024,,,\n"
      "Skipped,2024-03-31 02:30,,,\n"
      "Ambiguous,2024-10-27 02:30:00,,,\n"
      ",,only notes,,\n";
  auto meetings = granola_csv(csv, ShiftingZone{});
  ASSERT_TRUE(meetings) << meetings.error();
  // Seven rows were given, and the one without a title is dropped.
  ASSERT_EQ(meetings->size(), 6u);
  const auto& weekly = (*meetings)[0];
  // A time with no zone is local: 09:30 at +01:00 is 08:30 UTC.
  EXPECT_EQ(weekly.started_at, 1709281800000);  // 08:30Z
  EXPECT_EQ(weekly.notes, "some notes");
  // An empty column is an absent value, not an empty text.
  EXPECT_EQ(weekly.summary, std::nullopt);
  EXPECT_EQ(weekly.lines, (std::vector<ImportedLine>{{"Ana", 0, "hi"}, {"Bo", 0, "hello"}}));
  // The Z makes this 09:30 UTC, exactly 3,600,000 ms after the row above.
  EXPECT_EQ((*meetings)[1].started_at, 1709285400000);
  EXPECT_EQ((*meetings)[1].summary, "short");
  EXPECT_EQ((*meetings)[2].started_at, 1709281800250);
  // A date with slashes is not read, and 0 stands for an unknown start.
  EXPECT_EQ((*meetings)[3].started_at, 0);
  // On this day clocks go from 02:00 straight to 03:00, so 02:30 does not exist.
  EXPECT_EQ((*meetings)[4].started_at, 0);
  // Here 02:30 happens twice, at 00:30 and at 01:30 UTC, and neither is picked.
  EXPECT_EQ((*meetings)[5].started_at, 0);
  EXPECT_EQ(granola_csv("", kSystemZone).error(), "the file is empty");
  EXPECT_EQ(granola_csv("title,notes\nx,y\n", kSystemZone).error(), "not a Granola export: no document_title column");
}

TEST(ImportTitles, FromFileNames) {
  // Underscores, hyphens and runs of spaces become one space and the ends are trimmed. Just the
  // last extension goes, a name that starts with its only dot stays whole, and a path ending in a
  // slash has no title.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/notes.final.txt", "notes.final"}, {"/a/.notes", ".notes"}, {"/a/Weekly_sync--2024.m4a", "Weekly sync 2024"},
      {"/a/", ""},                           {"/a/  spaced  name .md", "spaced name"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(title_from_file_name(path), want) << path;
}

TEST(ImportTitles, StartTimeFromTheFileOrNow) {
  vorbellix::testing::TempHome home;
  const auto file = import_write_bytes(home.root() / "x.txt", "x");
  // Uses the file system's own clock, whose zero point may differ from that of the system clock.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(file, old);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The birth time where the file system keeps one, else the modification time two days back.
  const auto at = file_started_at(file);
  EXPECT_LE(at, now + 1000);
  // 49 hours are the 48 set above and one to spare, so the birth time and the changed modification
  // time both pass.
  EXPECT_GT(at, now - 49LL * 3600 * 1000);
  // A file that is not there gets the current time instead of an error or 0.
  EXPECT_GE(file_started_at(home.root() / "missing"), now - 1000);
}

}  // namespace
}  // namespace vorbellix::meeting::importer

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <memory>

#include "core/log.hpp"
#include "meeting/exchange/exchange.hpp"
#include "text/utf8.hpp"

namespace vorbellix::meeting::exchange {

namespace {

using Kind = ExportBlock::Kind;

constexpr std::string_view kDocxLogTarget = "vorbellix_lib::meeting::exchange";
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

constexpr std::string_view kContentTypesBody =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";
constexpr std::string_view kPackageRelsBody =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";
constexpr std::string_view kDocumentRelsBody =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "</Relationships>";

struct HeadingStyle {
  std::string_view id;
  std::string_view name;
  int after;  // twentieths of a point
  int size;   // half-points
};
constexpr HeadingStyle kHeadingStyles[] = {
    {"Title", "Title", 120, 44},
    {"Heading1", "heading 1", 80, 30},
    {"Heading2", "heading 2", 60, 26},
};

std::string docx_xml_part(std::string_view body) { return std::string(kXmlDeclaration) + std::string(body); }

std::string styles_part() {
  std::string s = fmt::format(
      "<w:styles xmlns:w=\"{}\"><w:docDefaults><w:rPrDefault><w:rPr>"
      "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault>"
      "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"264\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
      "</w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/></w:style>",
      kWordNamespace);
  for (const HeadingStyle& h : kHeadingStyles)
    s += fmt::format(
        "<w:style w:type=\"paragraph\" w:styleId=\"{}\"><w:name w:val=\"{}\"/><w:basedOn w:val=\"Normal\"/>"
        "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before=\"240\" w:after=\"{}\"/></w:pPr>"
        "<w:rPr><w:b/><w:sz w:val=\"{}\"/></w:rPr></w:style>",
        h.id, h.name, h.after, h.size);
  s += "</w:styles>";
  return docx_xml_part(s);
}

std::string document_part(const std::vector<ExportBlock>& blocks) {
  std::string body;
  for (const ExportBlock& b : blocks) {
    switch (b.kind) {
      case Kind::Title: body += docx_paragraph("Title", false, b.text); break;
      case Kind::Heading: body += docx_paragraph("Heading1", false, b.text); break;
      case Kind::Bullet: body += docx_paragraph({}, true, "\u2022\t" + b.text); break;
      case Kind::TodoItem: body += docx_paragraph({}, true, (b.done ? "\u2611\t" : "\u2610\t") + b.text); break;
      case Kind::Notes:
        for (std::string_view line : split_text_lines(b.text)) body += docx_paragraph({}, false, line);
        break;
      case Kind::Summary:
        for (const MarkdownLine& line : markdown_lines(b.text)) {
          if (line.text.empty()) continue;
          if (line.level > 0) body += docx_paragraph("Heading2", false, line.text);
          else if (line.bullet) body += docx_paragraph({}, true, "\u2022\t" + line.text);
          else body += docx_paragraph({}, false, line.text);
        }
        break;
      case Kind::Line: body += docx_paragraph({}, false, b.text); break;
    }
  }
  return docx_xml_part(fmt::format(
      "<w:document xmlns:w=\"{}\"><w:body>{}<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
      "<w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" w:left=\"1134\" w:header=\"709\" w:footer=\"709\" "
      "w:gutter=\"0\"/></w:sectPr></w:body></w:document>",
      kWordNamespace, body));
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append_to_string(struct archive*, void* out, const void* bytes, std::size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string docx_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Char c = text::decode_at(text, i);
    i += c.len;
    switch (c.cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\t':
      case '\n':
      case '\r': out += static_cast<char>(c.cp); continue;
      default: break;
    }
    if (c.cp < 0x20 || c.cp == 0xFFFE || c.cp == 0xFFFF) continue;
    text::append_utf8(out, c.cp);
  }
  return out;
}

std::string docx_paragraph(std::string_view style_id, bool indent, std::string_view text) {
  std::string props;
  if (!style_id.empty()) props += fmt::format("<w:pStyle w:val=\"{}\"/>", style_id);
  if (indent) props += "<w:ind w:left=\"360\" w:hanging=\"360\"/>";
  if (!props.empty()) props = "<w:pPr>" + props + "</w:pPr>";
  return fmt::format("<w:p>{}<w:r><w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>", props, docx_escape(text));
}

std::string write_docx(const std::vector<ExportBlock>& blocks) {
  return write_zip({
      {"[Content_Types].xml", docx_xml_part(kContentTypesBody)},
      {"_rels/.rels", docx_xml_part(kPackageRelsBody)},
      {"word/document.xml", document_part(blocks)},
      {"word/_rels/document.xml.rels", docx_xml_part(kDocumentRelsBody)},
      {"word/styles.xml", styles_part()},
  });
}

// No modification time is given to the entries: libarchive then writes the earliest DOS date
// (1980-01-01 00:00) and an extended-time field without times, in every time zone, so the same
// entries always give the same bytes. Owner, group and mode are fixed for the same reason.
std::string write_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  const auto failed = [&](std::string_view step) {
    core::log::error(kDocxLogTarget, "could not write the archive ({}): {}", step,
                     a && archive_error_string(a.get()) ? archive_error_string(a.get()) : "out of memory");
    return std::string();
  };
  if (!a) return failed("new");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=store,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr) != ARCHIVE_OK)
    return failed("open");
  for (const auto& [name, bytes] : entries) {
    std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
    if (!e) return failed("entry");
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return failed("header");
    if (!bytes.empty() && archive_write_data(a.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
      return failed("data");
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failed("close");
  return out;
}

}  // namespace vorbellix::meeting::exchange

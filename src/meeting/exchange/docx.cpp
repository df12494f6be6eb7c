/*
 * Turns a list of export blocks into the bytes of a Word document. write_docx builds the five XML
 * parts as strings and leaves the packing, and with it the one source of errors, to write_zip.
 * document_part maps the blocks to paragraphs through docx_paragraph, which escapes their text.
 * The style ids used there must exist in kHeadingStyles, from which styles_part writes the
 * definitions, and the fixed relationship parts must point at the entry names that write_docx
 * uses.
 */
#include <fmt/format.h>

#include "meeting/exchange/exchange.hpp"
#include "text/utf8.hpp"

namespace vorbellix::meeting::exchange {

namespace {

using Kind = ExportBlock::Kind;

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Part names start with a slash here but not in the archive entries. A new .xml part without its
// own Override falls back to the plain application/xml type.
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
// The target is relative to the folder of word/document.xml, so "styles.xml" means the entry
// "word/styles.xml".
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
// In points, the title is 22 pt with 6 pt after it (44 / 2 and 120 / 20). The id is what a
// paragraph refers to; the lower-case "heading 1" and "heading 2" are the names of Word's built-in
// styles.
constexpr HeadingStyle kHeadingStyles[] = {
    {"Title", "Title", 120, 44},
    {"Heading1", "heading 1", 80, 30},
    {"Heading2", "heading 2", 60, 26},
};

std::string docx_xml_part(std::string_view body) { return std::string(kXmlDeclaration) + std::string(body); }

// The defaults come to 11 pt text (22 half-points), 6 pt after a paragraph and 1.1 line spacing
// (264 / 240). Normal is the default paragraph style, so paragraphs written without a style id
// take it.
std::string styles_part() {
  std::string s = fmt::format(
      "<w:styles xmlns:w=\"{}\"><w:docDefaults><w:rPrDefault><w:rPr>"
      "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault>"
      "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"264\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
      "</w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/></w:style>",
      kWordNamespace);
  // keepNext holds a heading on the same page as the paragraph after it.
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
        // An empty line in the notes becomes an empty paragraph, so the user's spacing survives;
        // the summary below drops its empty lines instead.
        for (std::string_view line : split_text_lines(b.text)) body += docx_paragraph({}, false, line);
        break;
      case Kind::Summary:
        for (const MarkdownLine& line : markdown_lines(b.text)) {
          if (line.text.empty()) continue;
          // Headings of every level become Heading2, because they sit under the "Summary" heading,
          // which is itself Heading1.
          if (line.level > 0) body += docx_paragraph("Heading2", false, line.text);
          else if (line.bullet) body += docx_paragraph({}, true, "\u2022\t" + line.text);
          else body += docx_paragraph({}, false, line.text);
        }
        break;
      case Kind::Line: body += docx_paragraph({}, false, b.text); break;
    }
  }
  // The page is A4 with 2 cm margins, in twentieths of a point (1134 / 20 = 56.7 pt). The section
  // properties have to be the last child of the body. The body is passed as an argument, so braces
  // in a meeting's text are not read as format fields.
  return docx_xml_part(fmt::format(
      "<w:document xmlns:w=\"{}\"><w:body>{}<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
      "<w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" w:left=\"1134\" w:header=\"709\" w:footer=\"709\" "
      "w:gutter=\"0\"/></w:sectPr></w:body></w:document>",
      kWordNamespace, body));
}

}  // namespace

std::string docx_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Char c = text::decode_at(text, i);
    // Advances before the switch, since its cases continue the outer loop directly.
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
    // XML 1.0 cannot hold these characters even as references, so a single one would make the
    // whole part unreadable.
    if (c.cp < 0x20 || c.cp == 0xFFFE || c.cp == 0xFFFF) continue;
    text::append_utf8(out, c.cp);
  }
  return out;
}

std::string docx_paragraph(std::string_view style_id, bool indent, std::string_view text) {
  std::string props;
  if (!style_id.empty()) props += fmt::format("<w:pStyle w:val=\"{}\"/>", style_id);
  // The first line starts at the margin and wrapped lines at 18 pt (360 / 20), which lines them up
  // with the text after the marker's tab.
  if (indent) props += "<w:ind w:left=\"360\" w:hanging=\"360\"/>";
  if (!props.empty()) props = "<w:pPr>" + props + "</w:pPr>";
  // Without xml:space="preserve", leading and trailing spaces of the text could be lost.
  return fmt::format("<w:p>{}<w:r><w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>", props, docx_escape(text));
}

std::expected<std::string, std::string> write_docx(const std::vector<ExportBlock>& blocks) {
  return write_zip({
      {"[Content_Types].xml", docx_xml_part(kContentTypesBody)},
      {"_rels/.rels", docx_xml_part(kPackageRelsBody)},
      {"word/document.xml", document_part(blocks)},
      {"word/_rels/document.xml.rels", docx_xml_part(kDocumentRelsBody)},
      {"word/styles.xml", styles_part()},
  });
}

}  // namespace vorbellix::meeting::exchange

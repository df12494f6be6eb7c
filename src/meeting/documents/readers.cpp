// The document library's entry and its readers of ZIP parts, docx and odt bodies and PDF text.
// Outside files are parsed without DTDs or entities, walked without recursion, and what is inflated,
// the text made and a PDF's pages are capped.
#include <archive.h>
#include <archive_entry.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/try.hpp"
#include "meeting/documents/readers.hpp"
#include "meeting/internal/import.hpp"

namespace vorbellix::meeting::documents {

namespace {

// Text that a walk gathers, refused once it passes the cap (an odt space count repeats one short
// element a thousand times, so the text can outgrow the part it came from).
struct TextSink {
  std::string out;
  bool over = false;
  void add(std::string_view text) {
    if (over) return;
    // Compares with the room left instead of adding sizes. `out` never grows past the cap, so the
    // subtraction cannot wrap. With 3 bytes left, a text of 3 still fits; one of 4 is dropped
    // whole and sets `over`, after which every add is ignored.
    if (text.size() > importer::kImportTextCap - out.size()) over = true;
    else out += text;
  }
  void add(std::size_t n, char c) {
    if (over) return;
    if (n > importer::kImportTextCap - out.size()) over = true;
    else out.append(n, c);
  }
};

// Answers whether to go into the element's children; the body's paragraphs end with a line feed
// when they are left.
bool docx_enter(const pugi::xml_node& node, TextSink& sink) {
  // Text is taken whole at `w:t`, so false here means either handled or skipped, and true means
  // the element is only a container. A paragraph with the text A, a tab and the text B gives those
  // three in order, and its line feed follows when `w:p` is left.
  if (node.type() != pugi::node_element) return false;
  const auto name = std::string_view(node.name());
  if (name == "w:t") sink.add(node.text().get());
  else if (name == "w:tab") sink.add(1, '\t');
  else if (name == "w:br" || name == "w:cr") sink.add(1, '\n');
  else if (name == "w:delText" || name == "w:instrText") return false;  // deleted text and field codes
  else return true;
  return false;
}
bool docx_paragraph(const pugi::xml_node& node) { return std::string_view(node.name()) == "w:p"; }

// In odt the text stands directly inside paragraphs and spans, so character data is gathered
// wherever the walk meets it; skipping an element keeps its whole subtree out.
bool odt_enter(const pugi::xml_node& node, TextSink& sink) {
  if (node.type() == pugi::node_pcdata) {
    sink.add(node.value());
    return false;
  }
  if (node.type() != pugi::node_element) return false;
  const auto name = std::string_view(node.name());
  if (name == "text:s") {
    // One element stands for a run of spaces. A missing count means 1, and others are held between
    // 1 and 1000: 0 gives 1 space, 5000 gives 1000.
    const int n = std::max(1, std::min(node.attribute("text:c").as_int(1), 1000));
    sink.add(static_cast<std::size_t>(n), ' ');
  } else if (name == "text:tab") {
    sink.add(1, '\t');
  } else if (name == "text:line-break") {
    sink.add(1, '\n');
  } else if (name == "office:annotation" || name == "text:note") {
    return false;  // comments and notes are not the body's text
  } else {
    return true;
  }
  return false;
}
bool odt_paragraph(const pugi::xml_node& node) {
  const auto name = std::string_view(node.name());
  return name == "text:p" || name == "text:h";
}

// The shared path for docx and odt: read one part, parse it, walk it. The two callbacks carry what
// differs, `enter` on the way into a node and `paragraph` on the way out.
Text zipped_xml_text(const std::filesystem::path& path, const std::string& part,
                     bool (*enter)(const pugi::xml_node&, TextSink&), bool (*paragraph)(const pugi::xml_node&)) {
  const auto entries = VX_TRY(read_zip_entries(path, {part}, importer::kZipEntryCap));
  const auto it = entries.find(part);
  if (it == entries.end()) return std::unexpected("could not read the document: it has no " + part);
  const auto doc = VX_TRY(parse_import_xml(it->second));
  TextSink sink;
  walk_nodes(
      doc, [&](const pugi::xml_node& n) { return enter(n, sink); },
      [&](const pugi::xml_node& n) {
        if (paragraph(n)) sink.add(1, '\n');
      });
  // One check after the walk is enough, because a full sink takes nothing more and `over` stays
  // set.
  if (sink.over) return std::unexpected(text_too_large(path));
  return std::move(sink.out);
}

Text docx_body_text(const std::filesystem::path& path) {
  return zipped_xml_text(path, "word/document.xml", docx_enter, docx_paragraph);
}
Text odt_body_text(const std::filesystem::path& path) {
  return zipped_xml_text(path, "content.xml", odt_enter, odt_paragraph);
}

// The page count is checked before any page is read, the time before each page and the text size
// after each, so a document over a limit stops early and returns an error, not a partial text.
Text pdf_pages_text(const std::filesystem::path& path) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc || doc->is_locked()) return std::unexpected(std::string("could not open the PDF"));
  const int pages = doc->pages();
  if (pages > importer::kPdfPageCap)
    return std::unexpected(importer::too_large_to_import(path, fmt::format("it has more than {} pages", importer::kPdfPageCap)));
  // A page's text cannot be cut short from here, so the time is counted between pages.
  const auto deadline = std::chrono::steady_clock::now() + importer::kPdfTimeLimit;
  TextSink sink;
  for (int i = 0; i < pages; ++i) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(importer::too_large_to_import(
          path, fmt::format("its text takes more than {} s to read", importer::kPdfTimeLimit.count())));
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created is left out, and the rest are still read.
    if (!page) continue;
    const auto bytes = page->text().to_utf8();
    // The line feed goes in front of a page, and only once there is text. Empty pages at the start
    // leave no trace, while an empty page between A and B gives A, two line feeds, B.
    if (!sink.out.empty()) sink.add(1, '\n');
    sink.add(std::string_view(bytes.data(), bytes.size()));
    if (sink.over) return std::unexpected(text_too_large(path));
  }
  return std::move(sink.out);
}

// Designated initializers must follow the order in which `Library` declares its fields, so a new
// reader goes in at the same place in both.
constexpr Library kDocumentLibrary{
    .zip_entries = read_zip_entries,
    .docx_text = docx_body_text,
    .odt_text = odt_body_text,
    .pdf_text = pdf_pages_text,
    .xlsx_sheets = xlsx_sheets,
    .ods_sheets = ods_sheets,
    .xls_sheets = xls_sheets,
    .workbook_targets = workbook_targets,
};

}  // namespace

// Returns the wanted parts by name, or all of them when `wanted` is empty. A part that is not
// there is simply absent from the map, so callers must look for it. `cap` limits each part and
// also the sum of the parts read.
ZipParts read_zip_entries(const std::filesystem::path& path, const std::vector<std::string>& wanted, std::size_t cap) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(std::string("could not read the document: ") + archive_error_string(a.get()));
  std::map<std::string, std::string> out;
  std::size_t total = 0;
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    const bool want = name && (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end());
    if (!want) {
      // Skipped parts are not stored and do not count towards the total.
      archive_read_data_skip(a.get());
      continue;
    }
    std::string data;
    char buf[64 * 1024];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) != 0;) {
      if (n < 0) return std::unexpected(std::string("could not read the document: ") + archive_error_string(a.get()));
      data.append(buf, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      // Tested after every block, so at most one buffer is held beyond the cap. With a cap of 100
      // MB, one part of 101 MB fails here, while parts of 60 and 50 MB fail at the sum below,
      // during the second.
      if (data.size() > cap)
        return std::unexpected(importer::too_large_to_import(
            path, fmt::format("its part {} inflates past {} MB", name, cap / (1024 * 1024))));
      if (total > cap)
        return std::unexpected(
            importer::too_large_to_import(path, fmt::format("its parts inflate past {} MB together", cap / (1024 * 1024))));
    }
    // When a name occurs twice the first part is kept, though the bytes of both count towards the
    // total.
    out.emplace(name, std::move(data));
  }
  // The loop stops at any result but ARCHIVE_OK; only the regular end of the archive is a success,
  // so a warning or a damaged header fails the whole read.
  if (r != ARCHIVE_EOF)
    return std::unexpected(std::string("could not read the document: ") + archive_error_string(a.get()));
  return out;
}

std::expected<pugi::xml_document, std::string> parse_import_xml(const std::string& xml) {
  pugi::xml_document doc;
  // Default parsing: no DOCTYPE processing, so no entities beyond the five predefined ones.
  const auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!r) return std::unexpected(std::string("could not read the document: ") + r.description());
  return doc;
}

std::string text_too_large(const std::filesystem::path& path) {
  return importer::too_large_to_import(path, fmt::format("its text passes {} MB", importer::kImportTextCap >> 20));
}

// Gives `p` for `text:p`, and the name unchanged when it has no prefix. The view points into the
// node's document and must not outlive it.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace vorbellix::meeting::documents

// C linkage and default visibility let the function be found in a shared library under its plain
// name. The table is static, so the caller must not free it, and another version gets null instead
// of a table whose layout it may not share.
extern "C" __attribute__((visibility("default"))) const vorbellix::meeting::documents::Library* vx_document_library(
    int version) {
  using namespace vorbellix::meeting::documents;
  return version == kLibraryVersion ? &kDocumentLibrary : nullptr;
}

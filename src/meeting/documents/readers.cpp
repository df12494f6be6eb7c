// The document library's entry and its readers of ZIP parts, docx and odt bodies and PDF text.
// Outside files are parsed without DTDs or entities, and what is inflated is capped.
#include <archive.h>
#include <archive_entry.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "meeting/documents/readers.hpp"
#include "meeting/internal/import.hpp"

namespace vorbellix::meeting::documents {

namespace {

void docx_walk(const pugi::xml_node& node, std::string& out) {
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const auto name = std::string_view(child.name());
    if (name == "w:t") {
      out += child.text().get();
    } else if (name == "w:tab") {
      out += '\t';
    } else if (name == "w:br" || name == "w:cr") {
      out += '\n';
    } else if (name == "w:p") {
      docx_walk(child, out);
      out += '\n';
    } else if (name == "w:delText" || name == "w:instrText") {
      // deleted text and field codes are not the document's text
    } else {
      docx_walk(child, out);
    }
  }
}

void odt_walk(const pugi::xml_node& node, std::string& out) {
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata) {
      out += child.value();
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    const auto name = std::string_view(child.name());
    if (name == "text:s") {
      const int n = std::max(1, std::min(child.attribute("text:c").as_int(1), 1000));
      out.append(static_cast<std::size_t>(n), ' ');
    } else if (name == "text:tab") {
      out += '\t';
    } else if (name == "text:line-break") {
      out += '\n';
    } else if (name == "text:p" || name == "text:h") {
      odt_walk(child, out);
      out += '\n';
    } else if (name == "office:annotation" || name == "text:note") {
      // comments and notes are not the body's text
    } else {
      odt_walk(child, out);
    }
  }
}

Text zipped_xml_text(const std::filesystem::path& path, const std::string& part,
                     void (*walk)(const pugi::xml_node&, std::string&)) {
  auto entries = read_zip_entries(path, {part}, importer::kZipEntryCap);
  if (!entries) return std::unexpected(entries.error());
  const auto it = entries->find(part);
  if (it == entries->end()) return std::unexpected("could not read the document: it has no " + part);
  auto doc = parse_import_xml(it->second);
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  walk(*doc, out);
  return out;
}

Text docx_body_text(const std::filesystem::path& path) { return zipped_xml_text(path, "word/document.xml", docx_walk); }
Text odt_body_text(const std::filesystem::path& path) { return zipped_xml_text(path, "content.xml", odt_walk); }

Text pdf_pages_text(const std::filesystem::path& path) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc || doc->is_locked()) return std::unexpected(std::string("could not open the PDF"));
  std::string out;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const auto bytes = page->text().to_utf8();
    if (!out.empty()) out += '\n';
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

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

ZipParts read_zip_entries(const std::filesystem::path& path, const std::vector<std::string>& wanted, std::size_t cap) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(std::string("could not read the document: ") + archive_error_string(a.get()));
  std::map<std::string, std::string> out;
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    const bool want = name && (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end());
    if (!want) {
      archive_read_data_skip(a.get());
      continue;
    }
    std::string data;
    char buf[64 * 1024];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) != 0;) {
      if (n < 0) return std::unexpected(std::string("could not read the document: ") + archive_error_string(a.get()));
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > cap)
        return std::unexpected(fmt::format("the file is too large to import: its part {} inflates past {} MB", name,
                                           cap / (1024 * 1024)));
    }
    out.emplace(name, std::move(data));
  }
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

std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace vorbellix::meeting::documents

extern "C" __attribute__((visibility("default"))) const vorbellix::meeting::documents::Library* vx_document_library(
    int version) {
  using namespace vorbellix::meeting::documents;
  return version == kLibraryVersion ? &kDocumentLibrary : nullptr;
}

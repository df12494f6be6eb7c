#pragma once
// What the document library's files share: XML parsed without DTDs, names without their prefixes,
// and the workbook readers that the library's table lists.
#include <expected>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "meeting/document_library.hpp"

namespace vorbellix::meeting::documents {

std::expected<pugi::xml_document, std::string> parse_import_xml(const std::string& xml);
// The element's name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& n);

// The named parts of a ZIP file (all when `wanted` is empty), each inflated to at most `cap` bytes.
ZipParts read_zip_entries(const std::filesystem::path& path, const std::vector<std::string>& wanted, std::size_t cap);
Sheets xlsx_sheets(const std::filesystem::path& path);
Sheets ods_sheets(const std::filesystem::path& path);
Sheets xls_sheets(const std::filesystem::path& path);
std::map<std::string, std::string> workbook_targets(const std::string& rels_xml);

}  // namespace vorbellix::meeting::documents

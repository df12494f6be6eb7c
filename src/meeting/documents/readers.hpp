#pragma once
// What the document library's files share: XML parsed without DTDs, names without their prefixes,
// and the workbook readers that the library's table lists.
#include <expected>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "meeting/import/document_library.hpp"

namespace vorbellix::meeting::documents {

[[nodiscard]] std::expected<pugi::xml_document, std::string> parse_import_xml(const std::string& xml);
// The refusal of a file whose text passes the import's cap.
std::string text_too_large(const std::filesystem::path& path);

// Every node below `root` in document order, without recursion, since an outside document may nest
// as deep as it likes: `enter(node)` answers whether to go into the node's children, and
// `leave(node)` follows the children of each node that was entered.
template <class Enter, class Leave>
void walk_nodes(const pugi::xml_node& root, Enter&& enter, Leave&& leave) {
  pugi::xml_node n = root.first_child();
  while (n) {
    if (enter(n)) {
      if (const auto child = n.first_child()) {
        n = child;
        continue;
      }
      leave(n);
    }
    while (!n.next_sibling()) {
      n = n.parent();
      if (!n || n == root) return;
      leave(n);
    }
    n = n.next_sibling();
  }
}
// The element's name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& n);

// The named parts of a ZIP file (all when `wanted` is empty), each and all
// together inflated to at most `cap` bytes.
[[nodiscard]] ZipParts read_zip_entries(const std::filesystem::path& path, const std::vector<std::string>& wanted, std::size_t cap);
[[nodiscard]] Sheets xlsx_sheets(const std::filesystem::path& path);
[[nodiscard]] Sheets ods_sheets(const std::filesystem::path& path);
[[nodiscard]] Sheets xls_sheets(const std::filesystem::path& path);
std::map<std::string, std::string> workbook_targets(const std::string& rels_xml);

}  // namespace vorbellix::meeting::documents

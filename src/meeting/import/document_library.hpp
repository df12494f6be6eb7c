#pragma once
// The readers of zipped, XML, PDF and Excel documents live in a library of their own,
// libvorbellix-documents.so (src/meeting/documents/), opened the first time a document is imported. Linked into the application, poppler (with its image
// codecs), pugixml, FreeXL and libarchive were loaded, relocated and initialised at each start:
// about 2 MiB that an idle application kept resident for nothing.
//
// Thread contract: library() may be called from any thread; the first call opens the library and
// every later one answers the same table (or the same error). The readers keep no state between
// calls and may run on several threads at once.
//
//   const auto* docs = VX_TRY(documents::library());
//   auto text = docs->docx_text(path);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorbellix::meeting::documents {

// One sheet of a workbook as its reader found it.
struct Sheet {
  std::string name;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> cells;  // (row, column) -> text
};

using Text = std::expected<std::string, std::string>;
using Sheets = std::expected<std::vector<Sheet>, std::string>;
using ZipParts = std::expected<std::map<std::string, std::string>, std::string>;

struct Library {
  // The named parts of a ZIP file (all parts when `wanted` is empty), each and all together
  // inflated to at most `cap` bytes.
  ZipParts (*zip_entries)(const std::filesystem::path& path, const std::vector<std::string>& wanted, std::size_t cap);
  // The body text of a word-processor file.
  Text (*docx_text)(const std::filesystem::path& path);
  Text (*odt_text)(const std::filesystem::path& path);
  // The pages' text, one line break between pages; blank when the PDF has no text layer.
  Text (*pdf_text)(const std::filesystem::path& path);
  Sheets (*xlsx_sheets)(const std::filesystem::path& path);
  Sheets (*ods_sheets)(const std::filesystem::path& path);
  Sheets (*xls_sheets)(const std::filesystem::path& path);
  // A workbook's relationships part as id -> path of the part in the ZIP; empty when it cannot be read.
  std::map<std::string, std::string> (*workbook_targets)(const std::string& rels_xml);
};

// The library's file, and its one exported function: `const Library* vx_document_library(int version)`,
// which answers null when the library was built from another version of this table.
inline constexpr const char* kLibraryFile = "libvorbellix-documents.so";
inline constexpr const char* kLibraryEntry = "vx_document_library";
inline constexpr int kLibraryVersion = 2;

// The opened library, or why it could not be opened ("libvorbellix-documents.so could not be loaded:
// libpoppler-cpp.so.0: cannot open shared object file ..."). It is looked for next to the running
// program, then where the build put it. The library stays open for the rest of the process.
[[nodiscard]] std::expected<const Library*, std::string> library();
// The first of `candidates` that exists, opened, without keeping the answer (library() keeps its own).
[[nodiscard]] std::expected<const Library*, std::string> open_library(const std::vector<std::filesystem::path>& candidates);

}  // namespace vorbellix::meeting::documents

/*
 * Loads the document readers at run time and hands out their table of functions. The loader takes
 * the first candidate path that exists and asks the library's entry function for a table of the
 * expected version. The accessor does this once per process and keeps the outcome, whether table
 * or error.
 */
#include "meeting/import/document_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "core/own_module.hpp"
// Where the build puts the library (VX_DOCUMENT_LIBRARY_BUILT), written when the build is configured.
#include "meeting/document_library_path.hpp"

namespace vorbellix::meeting::documents {

std::expected<const Library*, std::string> open_library(const std::vector<std::filesystem::path>& candidates) {
  const std::filesystem::path* found = nullptr;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as absent instead of throwing.
    if (std::filesystem::exists(candidate, ec)) {
      found = &candidate;
      break;
    }
  }
  if (!found) {
    std::string where;
    for (const auto& candidate : candidates) where += (where.empty() ? "" : ", ") + candidate.parent_path().string();
    return std::unexpected(fmt::format("{} could not be loaded: it is in none of {} (build the vorbellix-documents target)",
                                       kLibraryFile, where));
  }
  // RTLD_LOCAL: poppler's, pugixml's and FreeXL's symbols stay the library's own.
  void* handle = ::dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("{} could not be loaded: {}", kLibraryFile, why ? why : "not a library"));
  }
  using Entry = const Library* (*)(int);
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kLibraryEntry));
  const Library* table = entry ? entry(kLibraryVersion) : nullptr;
  if (!table) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("{} could not be loaded: {} is of another build (rebuild the vorbellix-documents target)",
                                       kLibraryFile, found->string()));
  }
  // The handle is dropped without dlclose: the table's function pointers lead into the library,
  // which must stay mapped.
  return table;
}

std::expected<const Library*, std::string> library() {
  // A failure is kept too, so a library put in place later is only found after a restart.
  static const std::expected<const Library*, std::string> opened = open_library(core::own_module::places(kLibraryFile, VX_DOCUMENT_LIBRARY_BUILT));
  return opened;
}

}  // namespace vorbellix::meeting::documents

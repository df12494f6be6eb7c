/*
 * Loads a shared library at run time and fills the caller's slots with function addresses by
 * position, leaving them all null on failure.
 */
#include "core/system_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace vorbellix::core::system_library {

std::expected<void, std::string> open(std::string_view soname, std::string_view package,
                                      std::span<const char* const> names, std::span<void*> slots) {
  for (auto& slot : slots) slot = nullptr;
  const std::string file(soname);
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("{} could not be loaded: {} (install {})", file, why ? why : "not found", package));
  }
  std::string missing;
  for (std::size_t i = 0; i < names.size() && i < slots.size(); ++i) {
    // Goes on after a missing name, so the error lists them all.
    slots[i] = ::dlsym(handle, names[i]);
    if (!slots[i]) missing += fmt::format("{}{}", missing.empty() ? "" : ", ", names[i]);
  }
  if (!missing.empty()) {
    ::dlclose(handle);
    // Addresses already found may dangle once the library is closed.
    for (auto& slot : slots) slot = nullptr;
    return std::unexpected(fmt::format("{} lacks {}", file, missing));
  }
  // The handle stays open on success because the slots point into the library.
  return {};
}

}  // namespace vorbellix::core::system_library

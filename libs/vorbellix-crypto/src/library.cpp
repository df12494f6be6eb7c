/*
 * Opens libcrypto by name at run time and fills a table of function pointers, one for each name in
 * VX_CRYPTO_FUNCTIONS. open_library makes a table or an error text, library keeps the first
 * outcome for the process, and required turns the error into an exception.
 */
#include "vorbellix_crypto/library.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace vorbellix_crypto {

std::expected<Library, std::string> open_library(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(soname + " could not be loaded: " + (why ? why : "not found") + " (install libssl3)");
  }
  Library c;
  std::string missing;
#define VX_CRYPTO_RESOLVE(name)                                          \
  c.name = reinterpret_cast<decltype(c.name)>(::dlsym(handle, #name)); \
  if (!c.name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
  VX_CRYPTO_FUNCTIONS(VX_CRYPTO_RESOLVE)
#undef VX_CRYPTO_RESOLVE
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(soname + " lacks " + missing);
  }
  // The handle stays open on success, because the table's pointers lead into the loaded library
  // and closing it could unmap them.
  return c;
}

std::expected<const Library*, std::string> library() {
  static const std::expected<Library, std::string> opened = open_library(std::string(kSoname));
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

const Library& required() {
  auto c = library();
  if (!c) throw std::runtime_error(c.error());
  return **c;
}

}  // namespace vorbellix_crypto

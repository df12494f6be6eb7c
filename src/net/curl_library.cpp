/*
 * Builds a table of curl functions from a shared object and keeps the first attempt's outcome,
 * table or error, in a function-local static. Loading, symbol lookup and curl_global_init run in
 * that order, before a caller gets the table.
 */
#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "core/system_library.hpp"

namespace vorbellix::net::curl {

std::expected<Library, std::string> open_library(const std::string& soname) {
  // RTLD_NOW makes an unresolvable symbol fail here and not at some later call.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(
        fmt::format("{} could not be loaded: {} (install libcurl4)", soname, why ? why : "not found"));
  }
  Library c;
  std::string missing;
// Missing names are gathered rather than stopping at the first, giving for example
// "curl_multi_poll, curl_multi_wakeup".
#define VX_CURL_RESOLVE(name)                                                   \
  c.name = reinterpret_cast<decltype(c.name)>(::dlsym(handle, "curl_" #name)); \
  if (!c.name) missing += fmt::format("{}curl_{}", missing.empty() ? "" : ", ", #name);
  VX_CURL_FUNCTIONS(VX_CURL_RESOLVE)
#undef VX_CURL_RESOLVE
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("{} lacks {}", soname, missing));
  }
  return c;
}

namespace {

std::expected<Library, std::string> open_and_start_curl() {
  auto c = open_library(std::string(kSoname));
  if (!c) return c;
  // Once, before any handle, while no other thread can be inside curl.
  if (c->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string("the HTTP library could not start"));
  return c;
}

}  // namespace

std::expected<const Library*, std::string> library() {
  // A failure is kept too, so it is not retried.
  static const std::expected<Library, std::string> opened = open_and_start_curl();
  return core::system_library::table_of(opened);
}

}  // namespace vorbellix::net::curl

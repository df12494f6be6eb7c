#pragma once
// libcurl, opened the first time an HTTP request is made instead of being linked: linked, it and
// the libraries only it brings (GnuTLS, LDAP, SASL, RTMP, SSH2, p11-kit, GMP and Nettle's hogweed)
// were loaded, relocated and initialised at every start, though an idle application sends nothing.
// The HTTP client (net/http.hpp) and the account's photo download call curl through this table.
//
// Thread contract: library() may be called from any thread; the first call opens the library and
// runs curl_global_init, and every later one answers the same table (or the same error). The
// functions are curl's own, with its own rules. Members drop curl's "curl_" prefix, so that
// curl's type-checking macros (curl_easy_setopt, curl_easy_getinfo) do not take the calls: the
// variadic ones are called through a pointer of their declared type, with the argument types
// curl's documentation gives for each option (long, curl_off_t, pointers).
//
//   auto c = VX_TRY(curl::library());
//   c->easy_setopt(handle, CURLOPT_URL, url.c_str());
#include <curl/curl.h>

#include <expected>
#include <string>
#include <string_view>

namespace vorbellix::net::curl {

// Each function of libcurl the program calls, without its "curl_" prefix.
#define VX_CURL_FUNCTIONS(X) \
  X(global_init)             \
  X(free)                    \
  X(slist_append)            \
  X(slist_free_all)          \
  X(url)                     \
  X(url_set)                 \
  X(url_get)                 \
  X(url_cleanup)             \
  X(url_strerror)            \
  X(easy_init)               \
  X(easy_cleanup)            \
  X(easy_setopt)             \
  X(easy_getinfo)            \
  X(easy_perform)            \
  X(easy_strerror)           \
  X(multi_init)              \
  X(multi_cleanup)           \
  X(multi_add_handle)        \
  X(multi_remove_handle)     \
  X(multi_perform)           \
  X(multi_info_read)         \
  X(multi_poll)              \
  X(multi_wakeup)            \
  X(multi_strerror)

struct Library {
#define VX_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VX_CURL_FUNCTIONS(VX_CURL_MEMBER)
#undef VX_CURL_MEMBER
};

// The library of the ABI the headers describe.
inline constexpr std::string_view kSoname = "libcurl.so.4";

// The opened library, or why it could not be opened ("libcurl.so.4 could not be loaded: ...
// (install libcurl4)"). It stays open for the rest of the process.
[[nodiscard]] std::expected<const Library*, std::string> library();

// Opens `soname` and resolves the table, without keeping it: library() with another file, for
// the check of what a missing or unfit library answers.
[[nodiscard]] std::expected<Library, std::string> open_library(const std::string& soname);

}  // namespace vorbellix::net::curl
